// Value conversions: a reading's low 32 bits are scaled in place.
#include "HwmConversions.h"

// Scales the reading already held in *Output and writes it back through StoreLow32, which leaves
// the high 32 bits alone. The functions here have no failure path and report success whatever the
// reading.
EFI_STATUS EFIAPI HwmSucceed(HWM_HOST_CONTEXT *, UINT32) { return EFI_SUCCESS; }

EFI_STATUS EFIAPI HwmSucceed(UINT64 *, UINT64 *) { return EFI_SUCCESS; }

EFI_STATUS EFIAPI HwmSucceed(HWM_HOST_CONTEXT *) { return EFI_SUCCESS; }

static VOID StoreLow32(UINT64 *Value, UINT32 Low) {
  *Value = (*Value & 0xFFFFFFFF00000000ULL) | Low;
}

EFI_STATUS EFIAPI ScaleBy11(UINT64 *, UINT64 *Output) {
  StoreLow32(Output, (UINT32)*Output * 11u);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ScaleBy3(UINT64 *, UINT64 *Output) {
  StoreLow32(Output, (UINT32)*Output * 3u);
  return EFI_SUCCESS;
}

// The ratio conversions divide (truncating) before the factor 3.
EFI_STATUS EFIAPI ScaleRatio16490(UINT64 *, UINT64 *Output) {
  // A reading of 1 gives 16490 / 10000 = 1, then 3; taking the factor 3 first would give 4.
  StoreLow32(Output, ((UINT32)*Output * 16490u / 10000u) * 3u);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ScaleRatio9000(UINT64 *, UINT64 *Output) {
  StoreLow32(Output, ((UINT32)*Output * 9000u / 1500u) * 3u);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ScaleRatio2500(UINT64 *, UINT64 *Output) {
  StoreLow32(Output, ((UINT32)*Output * 2500u / 1000u) * 3u);
  return EFI_SUCCESS;
}
