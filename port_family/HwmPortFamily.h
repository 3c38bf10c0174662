// The port-indexed monitor family (family 4): its operations, the indexed
// register access and its init table; its kinds with their readers and
// writers are in HwmPortKinds.h.
#ifndef HWM_PORT_FAMILY_H_
#define HWM_PORT_FAMILY_H_

#include "HwmDeviceOps.h"
#include "HwmPortFanControl.h"
#include "HwmPortKinds.h"

// The monitor's start-up programming is 88 index writes.
#define HWM_PORT_INIT_PAIR_COUNT 88

typedef struct {
  UINT8 Index;
  UINT8 Data;
} HWM_PORT_INIT_PAIR;

static_assert(sizeof(HWM_PORT_INIT_PAIR) == 2);

// Sized by its rows; PortFamily.cpp holds it against HWM_PORT_INIT_PAIR_COUNT.
extern const HWM_PORT_INIT_PAIR mHwmPortInitPairs[];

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

#endif  // HWM_PORT_FAMILY_H_
