// Ids and positions that tests take from the built-in catalogue's index
// instead of assuming them, so that a new catalogue entry breaks no test that
// is not about it.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "HwmCatalogue.h"
#include "sensors/HwmCatalogueData.h"

namespace hwmtest {

// The index position of `id`; a failure, and the end pair's position, when
// the catalogue does not hold it.
inline unsigned CataloguePosition(INT32 id) {
  unsigned position = 0;
  for (const HWM_CATALOGUE_INDEX &pair : mHwmCatalogueIndex) {
    if (pair.SensorId == id) {
      return position;
    }
    position++;
  }
  ADD_FAILURE() << "the catalogue holds no id " << id;
  return position - 1;
}

// The ids the host may name, 0 to HWM_SENSOR_ID_LIMIT - 1, that the built-in
// catalogue does not hold, lowest first.
inline std::vector<INT32> AbsentIds() {
  std::vector<INT32> absent;
  for (INT32 id = 0; id < HWM_SENSOR_ID_LIMIT; id++) {
    bool held = false;
    for (const HWM_CATALOGUE_INDEX &pair : mHwmCatalogueIndex) {
      held = held || pair.SensorId == id;
    }
    if (!held) {
      absent.push_back(id);
    }
  }
  return absent;
}

// The lowest of them; a failure, and HWM_SENSOR_ID_LIMIT, when the catalogue
// holds every id.
inline INT32 AbsentId() {
  std::vector<INT32> absent = AbsentIds();
  if (absent.empty()) {
    ADD_FAILURE() << "the catalogue holds every id";
    return HWM_SENSOR_ID_LIMIT;
  }
  return absent.front();
}

}  // namespace hwmtest
