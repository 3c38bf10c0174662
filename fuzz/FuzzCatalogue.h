// What the fuzzers and the seed maker know of the built-in catalogue, all of
// it read from the catalogue index and the provider's family list: a new
// catalogue id or family needs no edit here or in the fuzzers.
#pragma once

#include <cstdint>
#include <vector>

#include "HwmCatalogue.h"

namespace hwmfuzz {

// The entry of `id` in the catalogue index, or nullptr when the index does
// not hold it (any id outside 0 to HWM_SENSOR_ID_LIMIT - 1 included).
const HWM_SENSOR_ENTRY *catalogue_entry(int32_t id);

// Every id the catalogue holds, lowest first.
const std::vector<int32_t> &catalogue_ids();

// The ids whose entry's first variant is of `kind`, lowest first.
std::vector<int32_t> catalogue_ids_of_kind(uint8_t kind);

// Ids the catalogue does not hold: 0 and each one that follows a held id,
// the highest below HWM_SENSOR_ID_LIMIT, then HWM_SENSOR_ID_LIMIT, 511 and
// the extremes of a 32-bit id.
std::vector<int32_t> ids_outside_catalogue();

// The family codes of the provider's family list, in its order.
std::vector<uint8_t> provider_families();

}  // namespace hwmfuzz
