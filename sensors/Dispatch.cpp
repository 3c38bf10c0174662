// Variant selection, the list of families, and the read and write hooks.
#include "HwmCatalogueData.h"
#include "HwmDispatch.h"
#include "HwmFixedFamily.h"
#include "mmio_family/HwmMmioFamily.h"
#include "port_family/HwmPortFamily.h"

// Turns a sensor request into a call on one hardware family's operations. The request's id goes
// into Context->Current, then Resolve() looks up the sensor, picks a variant from its list by the
// context's VariantKey and maps that variant's family to an operations table. The context carries
// the state from step to step, so they must run in this order. A failure at any step reaches the
// hooks' caller as EFI_UNSUPPORTED.
constexpr HWM_DEVICE_FAMILY mHwmDeviceFamilies[] = {
    {HWM_FAMILY_PORT_INDEXED, &mHwmPortFamilyOps},
    {HWM_FAMILY_MMIO_WINDOW, &mHwmMmioFamilyOps},
    {HWM_FAMILY_FIXED, &mHwmFixedFamilyOps},
};
HWM_EXPECT_ROWS(mHwmDeviceFamilies, HWM_DEVICE_FAMILY_COUNT);

namespace {

// Each catalogue row of a family with a kind table has a row for its kind
// there; the fixed family serves its kinds in its own code.
template <UINTN Row = 0>
constexpr bool EveryRowHasItsFamilyKindRow() {
  using namespace HwmCatalogueRows;
  if constexpr (Row == mRowCount) {
    return true;
  } else {
    constexpr HWM_CATALOGUE_ROW Line = mRows[Row];
    if constexpr (Line.Family == HWM_FAMILY_PORT_INDEXED) {
      static_assert(HwmFamilyKindRow<mHwmPortKinds, Line.Kind>::Present);
    } else if constexpr (Line.Family == HWM_FAMILY_MMIO_WINDOW) {
      static_assert(HwmFamilyKindRow<mHwmMmioKinds, Line.Kind>::Present);
    }
    return EveryRowHasItsFamilyKindRow<Row + 1>();
  }
}
static_assert(EveryRowHasItsFamilyKindRow());

}  // namespace

// The list needs its end marker, since the loop has no other bound. A match mode other than the
// two tested ones accepts at once, so variants listed after such an entry are not reached.
EFI_STATUS HwmSelectVariant(HWM_HOST_CONTEXT *Context) {
  CONST UINT32 Key = Context->VariantKey;
  for (UINT8 Position = 0;; Position++) {
    CONST HWM_SENSOR_VARIANT *Candidate = Context->Current.VariantList[Position];
    if (Candidate->Channel == HWM_VARIANT_LIST_END) {
      return EFI_UNSUPPORTED;
    }
    Context->Current.Variant = Candidate;
    // Only the low four bits of the threshold count: 0x1A compares as 10.
    CONST UINT32 Threshold = Candidate->SelectThreshold & 0xF;
    switch (HWM_ATTR_MATCH_MODE(Candidate->Attributes)) {
      case HWM_MATCH_AT_LEAST:
        if (Key >= Threshold) {
          return EFI_SUCCESS;
        }
        break;
      case HWM_MATCH_AT_MOST:
        if (Key <= Threshold) {
          return EFI_SUCCESS;
        }
        break;
      default:
        return EFI_SUCCESS;
    }
  }
}

CONST HWM_DEVICE_OPS *HwmGetDeviceOps(UINT32 Family) {
  for (CONST HWM_DEVICE_FAMILY &Entry : mHwmDeviceFamilies) {
    if (Entry.Family == Family) {
      return Entry.Ops;
    }
  }
  return nullptr;
}

// Lookup, selection and the family table of the request in Current.
static CONST HWM_DEVICE_OPS *Resolve(HWM_HOST_CONTEXT *Context, CONST HWM_CATALOGUE_INDEX *Index) {
  if (HwmLookupSensorIn(Context, Index) != EFI_SUCCESS) {
    return nullptr;
  }
  if (HwmSelectVariant(Context) != EFI_SUCCESS) {
    return nullptr;
  }
  return HwmGetDeviceOps(HWM_ATTR_FAMILY(Context->Current.Variant->Attributes));
}

EFI_STATUS HwmServeRead(HWM_HOST_CONTEXT *Context, HWM_SENSOR_REQUEST *Request,
                        CONST HWM_CATALOGUE_INDEX *Index) {
  Context->Current.SensorId = Request->SensorId;
  CONST HWM_DEVICE_OPS *Ops = Resolve(Context, Index);
  // On failure the request keeps its old value and scale.
  if (Ops == nullptr || Ops->Read(Context) != EFI_SUCCESS) {
    return EFI_UNSUPPORTED;
  }
  Request->Value = Context->Value;
  Request->Scale = Context->Scale;
  return EFI_SUCCESS;
}

EFI_STATUS HwmServeWrite(HWM_HOST_CONTEXT *Context, HWM_SENSOR_REQUEST *Request,
                         CONST HWM_CATALOGUE_INDEX *Index) {
  Context->Current.SensorId = Request->SensorId;
  // Write() receives nothing but the context, so value and scale must be in it before the call.
  Context->Value = Request->Value;
  Context->Scale = Request->Scale;
  CONST HWM_DEVICE_OPS *Ops = Resolve(Context, Index);
  if (Ops == nullptr || Ops->Write(Context) != EFI_SUCCESS) {
    return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HwmReadHook(HWM_HOST_CONTEXT *Context, HWM_SENSOR_REQUEST *Request) {
  return HwmServeRead(Context, Request, mHwmCatalogueIndex.Item);
}

EFI_STATUS EFIAPI HwmWriteHook(HWM_HOST_CONTEXT *Context, HWM_SENSOR_REQUEST *Request) {
  return HwmServeWrite(Context, Request, mHwmCatalogueIndex.Item);
}
