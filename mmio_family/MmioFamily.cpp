// The memory-mapped family's operations table. Its operations refuse until
// the family's arbitration, readers and writers are in place.
#include "HwmMmioFamily.h"
#include "host/HwmProvider.h"
#include "sensors/HwmDispatch.h"

constinit UINT8 mHwmSioConfigured = 0;

EFI_STATUS EFIAPI MmioFamilyInit(HWM_HOST_CONTEXT *) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI MmioFamilyRead(HWM_HOST_CONTEXT *) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI MmioFamilyWrite(HWM_HOST_CONTEXT *) { return EFI_UNSUPPORTED; }

constexpr HWM_DEVICE_OPS mHwmMmioFamilyOps = {MmioFamilyInit, HwmUnsupportedHook, MmioFamilyRead,
                                              MmioFamilyWrite};
