// HwmSucceed in each of its roles, and the scaling conversions that the
// catalogue's detectors apply to readings.
#ifndef HWM_CONVERSIONS_H_
#define HWM_CONVERSIONS_H_

#include "HwmHostContext.h"

// Detect of every built-in detector.
EFI_STATUS EFIAPI HwmSucceed(HWM_HOST_CONTEXT *Context, UINT32 Reserved);
// The identity conversion.
EFI_STATUS EFIAPI HwmSucceed(UINT64 *Input, UINT64 *Output);
// Init of the fixed-value family.
EFI_STATUS EFIAPI HwmSucceed(HWM_HOST_CONTEXT *Context);

// Each works on the low 32 bits of *Output in 32-bit arithmetic and keeps the
// high half; Input is never read.
EFI_STATUS EFIAPI ScaleBy11(UINT64 *Input, UINT64 *Output);
EFI_STATUS EFIAPI ScaleBy3(UINT64 *Input, UINT64 *Output);
EFI_STATUS EFIAPI ScaleRatio16490(UINT64 *Input, UINT64 *Output);
EFI_STATUS EFIAPI ScaleRatio9000(UINT64 *Input, UINT64 *Output);
EFI_STATUS EFIAPI ScaleRatio2500(UINT64 *Input, UINT64 *Output);

#endif  // HWM_CONVERSIONS_H_
