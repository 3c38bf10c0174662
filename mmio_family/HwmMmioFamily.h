// The memory-mapped monitor family (family 7): its entry points, the window
// arbitration and one-time Super I/O setup, and the byte access to its
// window; its kinds with their readers and writers are in HwmMmioKinds.h.
#ifndef HWM_MMIO_FAMILY_H_
#define HWM_MMIO_FAMILY_H_

#include "HwmDeviceOps.h"
#include "HwmMmioKinds.h"
#include "hw/HwmPrimitives.h"

// Set once the one-time Super I/O setup has run; 0 at load. Module data,
// defined with the rest in sensors/ModuleData.cpp.
extern UINT8 mHwmSioConfigured;

extern const HWM_DEVICE_OPS mHwmMmioFamilyOps;

EFI_STATUS EFIAPI MmioFamilyInit(HWM_HOST_CONTEXT *Context);
EFI_STATUS EFIAPI MmioFamilyRead(HWM_HOST_CONTEXT *Context);
EFI_STATUS EFIAPI MmioFamilyWrite(HWM_HOST_CONTEXT *Context);

// Non-zero Acquire takes the window through the handshake, 0 gives it back.
// A handshake that never reports ready is not an error: the acquire goes on.
EFI_STATUS MmioWindowArbitrate(BOOLEAN Acquire);
// Programs Super I/O logical device 7 the first time it is called per load.
EFI_STATUS SioConfigureOnce(VOID);

// One byte of the window at a 16-bit window offset (page in the high byte).
inline UINT8 MmioWindowRead(UINT16 Offset) { return MmioReadByte(HWM_MMIO_WINDOW_BASE + Offset); }

inline VOID MmioWindowWrite(UINT16 Offset, UINT8 Value) {
  MmioWriteByte(HWM_MMIO_WINDOW_BASE + Offset, Value);
}

// Reads the register afresh, keeps the AndMask bits, ORs OrValue in and writes
// it back.
inline VOID MmioWindowUpdate(UINT16 Offset, UINT8 AndMask, UINT8 OrValue) {
  MmioWindowWrite(Offset, (UINT8)((MmioWindowRead(Offset) & AndMask) | OrValue));
}

#endif  // HWM_MMIO_FAMILY_H_
