// Board profiles in JSON: a profile object applied onto its base ("blank" or
// the default board kept in sim/boards/default.json).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "BoardProfile.h"
#include "Json.h"

namespace hwmsim {

// The profile object at `place` (a profile file, or a scenario's board).
BoardProfile read_profile(const nlohmann::json &object, const Place &place);

// The blank board plus the default profile built into this program.
BoardProfile default_profile();

}  // namespace hwmsim
