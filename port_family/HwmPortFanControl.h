// The port-indexed family's fan-control register map: for each channel, the
// window offsets that feed the bytes and fields of the 64-bit block.
#ifndef HWM_PORT_FAN_CONTROL_H_
#define HWM_PORT_FAN_CONTROL_H_

#include "HwmMonitor.h"
#include "HwmPortRegisters.h"

// Each fan-control group has a head entry and nine sub-entries.
#define HWM_PORT_FAN_SUB_ENTRIES 9
#define HWM_PORT_FAN_MAP_SIZE (HWM_PORT_FAN_GROUPS * (1 + HWM_PORT_FAN_SUB_ENTRIES))
static_assert(HWM_PORT_FAN_MAP_SIZE == 60, "the fan-control map has 60 entries");

// Which window offsets feed which bytes of a channel's fan-control block.
typedef struct HWM_PORT_FAN_MAP_ENTRY {
  UINT8 Channel;
  UINT16 Byte0Register;
  UINT16 Byte1Register;
  UINT16 Byte2Register;
  UINT16 FlagRegister;
  UINT16 FlagMask;
  UINT16 WordRegister;
  UINT16 WordMask;
  UINT16 Byte3Register;
  UINT16 NibbleRegister;
  UINT16 Reserved;

  constexpr bool operator==(CONST HWM_PORT_FAN_MAP_ENTRY &) const = default;
} HWM_PORT_FAN_MAP_ENTRY;

extern const HwmTable<HWM_PORT_FAN_MAP_ENTRY, HWM_PORT_FAN_MAP_SIZE> mHwmPortFanControlMap;

#endif  // HWM_PORT_FAN_CONTROL_H_
