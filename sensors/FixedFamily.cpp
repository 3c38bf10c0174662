// Family 5: constant readings, no hardware.
#include "HwmConversions.h"
#include "HwmFixedFamily.h"

EFI_STATUS EFIAPI FixedFamilyRead(HWM_HOST_CONTEXT *Context) {
  CONST HWM_SENSOR_VARIANT *Variant = Context->Current.Variant;
  UINT64 Reading;
  UINT32 Scale;
  switch (HWM_ATTR_KIND(Variant->Attributes)) {
    case HWM_KIND_VOLTAGE:
      if (Variant->Channel != 0) {
        return EFI_UNSUPPORTED;
      }
      Reading = 120000;
      Scale = 100000;
      break;
    case HWM_KIND_TEMPERATURE:
      Reading = 550;
      Scale = 10;
      break;
    default:
      return EFI_UNSUPPORTED;
  }
  Context->Scale = Scale;
  // Converted in place, where the reading is returned: no copy on the stack.
  Context->Value = Reading;
  Context->Current.Detector->Convert(&Context->Value, &Context->Value);
  return EFI_SUCCESS;
}

constexpr HWM_DEVICE_OPS mHwmFixedFamilyOps = {HwmSucceed, HwmUnsupportedHook, FixedFamilyRead,
                                               HwmUnsupportedHook};
