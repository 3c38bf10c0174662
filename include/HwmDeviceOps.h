// A device family's operations table: four EFIAPI operations on the context,
// and the operation of a slot that a family does not serve.
#ifndef HWM_DEVICE_OPS_H_
#define HWM_DEVICE_OPS_H_

#include "HwmHostContext.h"

typedef EFI_STATUS(EFIAPI *HWM_DEVICE_OPERATION)(HWM_HOST_CONTEXT *Context);

typedef struct {
  HWM_DEVICE_OPERATION Init;
  HWM_DEVICE_OPERATION Reserved;
  HWM_DEVICE_OPERATION Read;
  HWM_DEVICE_OPERATION Write;
} HWM_DEVICE_OPS;

// Returns EFI_UNSUPPORTED and reads no argument. It shares its name with the
// refusing hook (host/HwmProvider.h), an overload for the hook slot type.
EFI_STATUS EFIAPI HwmUnsupportedHook(HWM_HOST_CONTEXT *Context);

#endif  // HWM_DEVICE_OPS_H_
