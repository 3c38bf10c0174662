// The memory-mapped monitor family (family 7).
#ifndef HWM_MMIO_FAMILY_H_
#define HWM_MMIO_FAMILY_H_

#include "HwmDeviceOps.h"

// Set once the one-time Super I/O setup has run; 0 at load.
extern UINT8 mHwmSioConfigured;

EFI_STATUS EFIAPI MmioFamilyInit(HWM_HOST_CONTEXT *Context);
EFI_STATUS EFIAPI MmioFamilyRead(HWM_HOST_CONTEXT *Context);
EFI_STATUS EFIAPI MmioFamilyWrite(HWM_HOST_CONTEXT *Context);

#endif  // HWM_MMIO_FAMILY_H_
