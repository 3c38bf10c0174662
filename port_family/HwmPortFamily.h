// The port-indexed monitor family (family 4): its operations, the indexed
// register access, the readers and writers, and its constant tables.
#ifndef HWM_PORT_FAMILY_H_
#define HWM_PORT_FAMILY_H_

#include "HwmDeviceOps.h"
#include "HwmMonitor.h"
#include "HwmPortRegisters.h"
#include "HwmTable.h"

// The monitor's start-up programming is 88 index writes.
#define HWM_PORT_INIT_PAIR_COUNT 88

// Each fan-control group has a head entry and nine sub-entries.
#define HWM_PORT_FAN_SUB_ENTRIES 9
#define HWM_PORT_FAN_MAP_SIZE (HWM_PORT_FAN_GROUPS * (1 + HWM_PORT_FAN_SUB_ENTRIES))
static_assert(HWM_PORT_FAN_MAP_SIZE == 60, "the fan-control map has 60 entries");

typedef struct {
  UINT8 Index;
  UINT8 Data;
} HWM_PORT_INIT_PAIR;

static_assert(sizeof(HWM_PORT_INIT_PAIR) == 2);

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

// Sized by its rows; PortFamily.cpp holds it against HWM_PORT_INIT_PAIR_COUNT.
extern const HWM_PORT_INIT_PAIR mHwmPortInitPairs[];
extern const HwmTable<HWM_PORT_FAN_MAP_ENTRY, HWM_PORT_FAN_MAP_SIZE> mHwmPortFanControlMap;

extern const HWM_DEVICE_OPS mHwmPortFamilyOps;

EFI_STATUS EFIAPI PortFamilyInit(HWM_HOST_CONTEXT *Context);
EFI_STATUS EFIAPI PortFamilyRead(HWM_HOST_CONTEXT *Context);
EFI_STATUS EFIAPI PortFamilyWrite(HWM_HOST_CONTEXT *Context);

// One index output to HWM_PORT_INDEX, then one data access at HWM_PORT_DATA.
UINT8 PortIndexedRead(UINT8 Index);
VOID PortIndexedWrite(UINT8 Index, UINT8 Data);

// One sized access (HWM_WIDTH_8/16/32) at HWM_PORT_WINDOW_BASE + Offset; the
// value is the register's little-endian contents.
UINT32 PortWindowRead(UINT32 Width, UINT16 Offset);
VOID PortWindowWrite(UINT32 Width, UINT16 Offset, UINT32 Value);

// Readers and writers, in the shapes of HwmMonitor.h.
HWM_READER PortReadLimitStatus;
HWM_READER PortReadVoltage;
HWM_READER PortReadTemperature;
HWM_READER PortReadFanSpeed;
HWM_BLOCK_READER PortReadFanControl;

HWM_WRITER PortWriteLimitPair;
HWM_WRITER PortWriteTemperatureSetting;
HWM_WRITER PortWriteFanSetting;
HWM_WRITER PortWriteFanControl;

// The channel of the request in progress.
inline UINT8 PortChannel(CONST HWM_HOST_CONTEXT *Context) {
  return Context->Current.Variant->Channel;
}

#endif  // HWM_PORT_FAMILY_H_
