// Super I/O configuration access through the index/data pair 0x2E/0x2F.
#ifndef HWM_SUPER_IO_H_
#define HWM_SUPER_IO_H_

#include "HwmBase.h"

#define HWM_SIO_INDEX_PORT 0x2E
#define HWM_SIO_DATA_PORT 0x2F

// Global registers: the logical-device select, and the configuration control,
// where a write with bit HWM_SIO_CONFIG_EXIT set ends configuration mode.
#define HWM_SIO_LDN_SELECT 0x07
#define HWM_SIO_CONFIG_CONTROL 0x02
#define HWM_SIO_CONFIG_EXIT 0x02

// Register 0xF3 of the selected device; SioUpdateRegF3 replaces its bit 1. On
// logical device 4 that bit is set while the memory-mapped monitor's window
// is released, and cleared while the provider holds it.
#define HWM_SIO_REG_F3 0xF3
#define HWM_SIO_F3_WINDOW_RELEASED 0x02
#define HWM_SIO_LDN_WINDOW 0x04

// Logical device 7 and the three registers its one-time setup programs: bit 5
// of 0x25 set, bit 5 of 0xC0 cleared, 0xF6 written whole.
#define HWM_SIO_LDN_SETUP 0x07
#define HWM_SIO_SETUP_REG_25 0x25
#define HWM_SIO_SETUP_REG_25_SET 0x20
#define HWM_SIO_SETUP_REG_C0 0xC0
#define HWM_SIO_SETUP_REG_C0_CLEAR 0x20
#define HWM_SIO_SETUP_REG_F6 0xF6
#define HWM_SIO_SETUP_REG_F6_VALUE 0x0D

extern CONST UINT8 mHwmSioEntrySequence[4];

EFI_STATUS SioEnterConfig(VOID);
EFI_STATUS SioExitConfig(VOID);
EFI_STATUS SioWriteRegister(UINT8 Index, UINT8 Value);
// Keeps every bit of register 0xF3 of the selected logical device but bit 1,
// and ORs Value in (unmasked).
EFI_STATUS SioUpdateRegF3(UINT8 Value);

#endif  // HWM_SUPER_IO_H_
