// Super I/O configuration access through the index/data pair 0x2E/0x2F.
#ifndef HWM_SUPER_IO_H_
#define HWM_SUPER_IO_H_

#include "HwmBase.h"

#define HWM_SIO_INDEX_PORT 0x2E
#define HWM_SIO_DATA_PORT 0x2F
#define HWM_SIO_LDN_SELECT 0x07
#define HWM_SIO_CONFIG_CONTROL 0x02
#define HWM_SIO_REG_F3 0xF3

extern CONST UINT8 mHwmSioEntrySequence[4];

EFI_STATUS SioEnterConfig(VOID);
EFI_STATUS SioExitConfig(VOID);
EFI_STATUS SioWriteRegister(UINT8 Index, UINT8 Value);
// Keeps every bit of register 0xF3 of the selected logical device but bit 1,
// and ORs Value in (unmasked).
EFI_STATUS SioUpdateRegF3(UINT8 Value);

#endif  // HWM_SUPER_IO_H_
