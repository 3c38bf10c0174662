// The built-in catalogue and family list as the fuzzers see them.
#include "FuzzCatalogue.h"

#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "sensors/HwmCatalogueData.h"
#include "sensors/HwmDispatch.h"

namespace hwmfuzz {

namespace {

using EntriesById = std::array<const HWM_SENSOR_ENTRY *, HWM_SENSOR_ID_LIMIT>;

// Built once: the cache check looks up every slot after every call.
const EntriesById &entries_by_id() {
  // The lambda runs on the first call only. `by_id{}` starts every slot null, so a null slot means
  // an id the index does not hold.
  static const EntriesById entries = [] {
    EntriesById by_id{};
    for (unsigned position = 0; position < HWM_CATALOGUE_SIZE; position++) {
      const HWM_CATALOGUE_INDEX &pair = mHwmCatalogueIndex[position];
      // The range tests come first because they guard the lookup after them: an id of -1 would
      // index before the array. Without the null test a repeated id would silently replace the
      // earlier entry.
      if (pair.SensorId < 0 || pair.SensorId >= HWM_SENSOR_ID_LIMIT ||
          by_id[pair.SensorId] != nullptr) {
        std::fprintf(stderr, "fuzz: catalogue id %d is outside 0 to %d or held twice\n",
                     pair.SensorId, HWM_SENSOR_ID_LIMIT - 1);
        std::abort();
      }
      by_id[pair.SensorId] = pair.Entry;
    }
    return by_id;
  }();
  return entries;
}

}  // namespace

const HWM_SENSOR_ENTRY *catalogue_entry(int32_t id) {
  return id >= 0 && id < HWM_SENSOR_ID_LIMIT ? entries_by_id()[id] : nullptr;
}

const std::vector<int32_t> &catalogue_ids() {
  static const std::vector<int32_t> ids = [] {
    std::vector<int32_t> held;
    for (int32_t id = 0; id < HWM_SENSOR_ID_LIMIT; id++) {
      if (entries_by_id()[id] != nullptr) {
        held.push_back(id);
      }
    }
    return held;
  }();
  return ids;
}

std::vector<int32_t> catalogue_ids_of_kind(uint8_t kind) {
  std::vector<int32_t> ids;
  for (int32_t id : catalogue_ids()) {
    // Only the first variant decides, so each held entry must have one at VariantList[0].
    if (HWM_ATTR_KIND(catalogue_entry(id)->VariantList[0]->Attributes) == kind) {
      ids.push_back(id);
    }
  }
  return ids;
}

std::vector<int32_t> ids_outside_catalogue() {
  std::vector<int32_t> ids;
  for (int32_t id = 0; id < HWM_SENSOR_ID_LIMIT; id++) {
    // Picks the start of each gap: with ids 1, 2 and 5 held, this adds 0, 3 and 6.
    if (catalogue_entry(id) == nullptr && (id == 0 || catalogue_entry(id - 1) != nullptr)) {
      ids.push_back(id);
    }
  }
  for (int32_t id = HWM_SENSOR_ID_LIMIT - 1; id >= 0; id--) {
    if (catalogue_entry(id) == nullptr) {
      // When the topmost gap is a single id, the loop above has already added it as the last
      // element, so it must not go in twice.
      if (ids.empty() || ids.back() != id) {
        ids.push_back(id);
      }
      break;
    }
  }
  for (int32_t id : {HWM_SENSOR_ID_LIMIT, 511, -1, INT32_MIN, INT32_MAX}) {
    ids.push_back(id);
  }
  return ids;
}

std::vector<uint8_t> provider_families() {
  std::vector<uint8_t> families;
  for (unsigned row = 0; row < HWM_DEVICE_FAMILY_COUNT; row++) {
    families.push_back(static_cast<uint8_t>(mHwmDeviceFamilies[row].Family));
  }
  return families;
}

}  // namespace hwmfuzz
