// The fixed-value family (family 5): constant readings, no hardware.
#ifndef HWM_FIXED_FAMILY_H_
#define HWM_FIXED_FAMILY_H_

#include "HwmDeviceOps.h"

extern const HWM_DEVICE_OPS mHwmFixedFamilyOps;

EFI_STATUS EFIAPI FixedFamilyRead(HWM_HOST_CONTEXT *Context);

#endif  // HWM_FIXED_FAMILY_H_
