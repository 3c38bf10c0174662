// The port-indexed family's operations table. Its operations refuse until the
// family's readers and writers are in place.
#include "HwmPortFamily.h"
#include "host/HwmProvider.h"
#include "sensors/HwmDispatch.h"

EFI_STATUS EFIAPI PortFamilyInit(HWM_HOST_CONTEXT *) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI PortFamilyRead(HWM_HOST_CONTEXT *) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI PortFamilyWrite(HWM_HOST_CONTEXT *) { return EFI_UNSUPPORTED; }

constexpr HWM_DEVICE_OPS mHwmPortFamilyOps = {PortFamilyInit, HwmUnsupportedHook, PortFamilyRead,
                                              PortFamilyWrite};
