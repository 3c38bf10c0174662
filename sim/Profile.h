// Board profiles in JSON: a profile object applied onto its base ("blank" or
// the default board kept in sim/boards/default.json), and the text that
// writes a profile back.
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

// A profile in the profile format, over the blank board: every register that
// is not 0 or that the blank board sets, and every other field. Reading the
// text back gives the same profile.
std::string write_profile(const BoardProfile &profile);

}  // namespace hwmsim
