// Resolution of a request: the lookup cache and catalogue scan, the variant
// selection, the list of families and the read and write hooks.
#ifndef HWM_DISPATCH_H_
#define HWM_DISPATCH_H_

#include "HwmDeviceOps.h"
#include "HwmHostContext.h"
#include "HwmTable.h"

// The families the provider serves: port-indexed, memory-mapped and fixed.
#define HWM_DEVICE_FAMILY_COUNT 3

typedef struct {
  UINT32 Family;
  CONST HWM_DEVICE_OPS *Ops;
} HWM_DEVICE_FAMILY;

// Every family that has an operations table, in the order the init hook
// starts them: HWM_DEVICE_FAMILY_COUNT rows, which Dispatch.cpp holds
// against the table.
extern const HWM_DEVICE_FAMILY mHwmDeviceFamilies[];

EFI_STATUS EFIAPI HwmReadHook(HWM_HOST_CONTEXT *Context, HWM_SENSOR_REQUEST *Request);
EFI_STATUS EFIAPI HwmWriteHook(HWM_HOST_CONTEXT *Context, HWM_SENSOR_REQUEST *Request);

// Resolves Current.SensorId into Current through the cache and the built-in
// catalogue.
EFI_STATUS HwmLookupSensor(HWM_HOST_CONTEXT *Context);
EFI_STATUS HwmSelectVariant(HWM_HOST_CONTEXT *Context);
CONST HWM_DEVICE_OPS *HwmGetDeviceOps(UINT32 Family);

// The same resolution and service over another catalogue index: the hooks
// are these with the built-in index.
EFI_STATUS HwmLookupSensorIn(HWM_HOST_CONTEXT *Context, CONST HWM_CATALOGUE_INDEX *Index);
EFI_STATUS HwmServeRead(HWM_HOST_CONTEXT *Context, HWM_SENSOR_REQUEST *Request,
                        CONST HWM_CATALOGUE_INDEX *Index);
EFI_STATUS HwmServeWrite(HWM_HOST_CONTEXT *Context, HWM_SENSOR_REQUEST *Request,
                         CONST HWM_CATALOGUE_INDEX *Index);

#endif  // HWM_DISPATCH_H_
