// Sensor lookup: the 50-slot cache in the host context, then the catalogue
// index and the entry's detectors.
#include "HwmCatalogueData.h"
#include "HwmDispatch.h"

static EFI_STATUS Detect(HWM_HOST_CONTEXT *Context, CONST HWM_SENSOR_ENTRY *Entry,
                         CONST HWM_SENSOR_DETECTOR **Taken) {
  for (UINT8 Position = 0; Entry->DetectorList[Position] != nullptr; Position++) {
    CONST HWM_SENSOR_DETECTOR *Detector = Entry->DetectorList[Position];
    if (Detector->Detect(Context, 0) == EFI_SUCCESS) {
      *Taken = Detector;
      return EFI_SUCCESS;
    }
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS HwmLookupSensorIn(HWM_HOST_CONTEXT *Context, CONST HWM_CATALOGUE_INDEX *Index) {
  CONST INT32 Key = Context->Current.SensorId;

  // The marked slots form a prefix; a hit skips the catalogue and detection.
  UINT8 Slot = 0;
  for (; Slot < HWM_LOOKUP_CACHE_SLOTS; Slot++) {
    CONST HWM_LOOKUP_SLOT *Cached = &Context->LookupCache[Slot];
    if (Cached->Marker != HWM_LOOKUP_MARKER) {
      break;
    }
    if (Cached->SensorId == Key) {
      Context->Current = *Cached;
      return EFI_SUCCESS;
    }
  }
  // The first free slot takes the result; with every slot in use, slot 0.
  HWM_LOOKUP_SLOT *Target = &Context->LookupCache[Slot < HWM_LOOKUP_CACHE_SLOTS ? Slot : 0];

  for (UINT8 Position = 0; Index[Position].SensorId < HWM_SENSOR_ID_LIMIT; Position++) {
    if (Index[Position].SensorId != Key) {
      continue;
    }
    CONST HWM_SENSOR_ENTRY *Entry = Index[Position].Entry;
    Context->Current.Entry = Entry;
    Context->Current.VariantList = Entry->VariantList;
    CONST HWM_SENSOR_DETECTOR *Detector;
    if (Detect(Context, Entry, &Detector) != EFI_SUCCESS) {
      return EFI_UNSUPPORTED;
    }
    Context->Current.Detector = Detector;
    Context->Current.Marker = HWM_LOOKUP_MARKER;
    *Target = Context->Current;
    return EFI_SUCCESS;
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS HwmLookupSensor(HWM_HOST_CONTEXT *Context) {
  return HwmLookupSensorIn(Context, mHwmCatalogueIndex.Item);
}
