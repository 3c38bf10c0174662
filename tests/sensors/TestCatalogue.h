// A catalogue assembled at run time, for exercising the lookup, selection and
// dispatch with records the built-in catalogue does not have.
#pragma once

#include <deque>
#include <vector>

#include "HwmCatalogue.h"
#include "sensors/HwmCatalogueData.h"

namespace hwmtest {

// Builds catalogue records at run time and owns them, handing out pointers that stay good while
// the object lives. Variants are made first, then the entries that list them, and Index comes
// last, because it covers only the entries added so far.
class TestCatalogue {
 public:
  const HWM_SENSOR_VARIANT *Variant(UINT8 family, UINT8 kind, UINT8 channel = 0,
                                    UINT8 match_mode = HWM_MATCH_ALWAYS, UINT16 threshold = 0) {
    // All variants point at the same cell_ inside this object, so they also depend on it staying
    // where it is.
    variants_.push_back(
        {channel, {0, 0, 0}, HWM_ATTRIBUTES(family, kind, match_mode, 0), &cell_, threshold, 0, 0});
    return &variants_.back();
  }

  const HWM_SENSOR_ENTRY *Entry(INT32 id, std::vector<const HWM_SENSOR_DETECTOR *> detectors,
                                std::vector<const HWM_SENSOR_VARIANT *> variants) {
    // Callers pass only real records; the list ends are added here. An empty argument gives a list
    // that holds just its end.
    detectors.push_back(nullptr);
    variants.push_back(&mHwmVariantListEnd);
    detector_lists_.push_back(std::move(detectors));
    variant_lists_.push_back(std::move(variants));
    // The lists are stored before their data pointers are taken, since the entry keeps only the
    // pointers.
    entries_.push_back({detector_lists_.back().data(), variant_lists_.back().data(), nullptr});
    pairs_.push_back({id, &entries_.back()});
    return &entries_.back();
  }

  // The index, ended by the end pair.
  const HWM_CATALOGUE_INDEX *Index() {
    // Copies the pairs so that entries can still be added later. The pointer returned is good
    // until the next call.
    index_ = pairs_;
    index_.push_back({HWM_SENSOR_ID_LIMIT, nullptr});
    return index_.data();
  }

 private:
  UINT32 cell_ = 0;
  // A deque does not move its elements on push_back; a vector could, and earlier records would
  // then point to freed memory.
  std::deque<HWM_SENSOR_VARIANT> variants_;
  std::deque<std::vector<const HWM_SENSOR_DETECTOR *>> detector_lists_;
  std::deque<std::vector<const HWM_SENSOR_VARIANT *>> variant_lists_;
  std::deque<HWM_SENSOR_ENTRY> entries_;
  std::vector<HWM_CATALOGUE_INDEX> pairs_;
  std::vector<HWM_CATALOGUE_INDEX> index_;
};

}  // namespace hwmtest
