// The family-7 fan-control register map: for each channel, the window
// registers that feed the bytes and fields of the 64-bit block.
#ifndef HWM_MMIO_FAN_CONTROL_H_
#define HWM_MMIO_FAN_CONTROL_H_

#include "HwmBase.h"
#include "HwmTable.h"

#define HWM_MMIO_FAN_MAP_ENTRIES 60

// Register fields are window offsets, HWM_REGISTER_ABSENT where there is none.
typedef struct HWM_MMIO_FAN_MAP_ENTRY {
  UINT8 Channel;
  UINT16 GateRegister;  // GateMask bits cleared before a block write, set after
  UINT8 GateMask;
  UINT16 Byte0Register;
  UINT16 Byte1Register;
  UINT16 Byte2Register;  // also decides whether block byte 6 is stored
  UINT16 FlagRegister;   // block byte 5 bit 7; used only with WordRegister
  UINT8 FlagMask;
  UINT16 WordRegister;     // packed into the block word (bytes 4 and 5)
  UINT16 WordLowRegister;  // the three low bits of the block word
  UINT8 WordLowMask;
  UINT16 Byte3Register;
  UINT16 Byte6Register;  // bits 0 to 4 are block byte 6
  UINT16 Byte7Register;  // bits 1, 3, 4 and 5 make block byte 7
  UINT8 Byte7Mask;       // bits a block write replaces

  constexpr bool operator==(CONST HWM_MMIO_FAN_MAP_ENTRY &) const = default;
} HWM_MMIO_FAN_MAP_ENTRY;

extern CONST HwmTable<HWM_MMIO_FAN_MAP_ENTRY, HWM_MMIO_FAN_MAP_ENTRIES> mHwmMmioFanControlMap;

#endif  // HWM_MMIO_FAN_CONTROL_H_
