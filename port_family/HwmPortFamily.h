// The port-indexed monitor family (family 4).
#ifndef HWM_PORT_FAMILY_H_
#define HWM_PORT_FAMILY_H_

#include "HwmDeviceOps.h"

EFI_STATUS EFIAPI PortFamilyInit(HWM_HOST_CONTEXT *Context);
EFI_STATUS EFIAPI PortFamilyRead(HWM_HOST_CONTEXT *Context);
EFI_STATUS EFIAPI PortFamilyWrite(HWM_HOST_CONTEXT *Context);

#endif  // HWM_PORT_FAMILY_H_
