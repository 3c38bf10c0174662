// A device family's operations table: four EFIAPI operations on the context.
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

#endif  // HWM_DEVICE_OPS_H_
