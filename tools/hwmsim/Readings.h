// What a request's result means: the reading in its unit (Value / Scale),
// limit-status bits, the fields of a fan-control block, as text for the
// listings and as JSON members.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "Catalogue.h"
#include "Platform.h"

namespace hwmsim {

// Value / Scale rounded half up to `decimals` places: "1.045", "38.0", "1198".
std::string scaled_decimal(uint64_t value, uint32_t scale, int decimals);

// The 64-bit fan-control block: bytes 0 to 3, the 11-bit word in bits 0 to 10
// of bytes 4 and 5 with its flag in bit 15, bytes 6 and 7.
struct FanControlBlock {
  uint8_t byte0 = 0;
  uint8_t byte1 = 0;
  uint8_t byte2 = 0;
  uint8_t byte3 = 0;
  uint16_t word = 0;
  bool flag = false;
  uint8_t byte6 = 0;
  uint8_t byte7 = 0;
};
FanControlBlock decode_fan_control(uint64_t block);

// The id and label columns that begin every listing line.
std::string sensor_prefix(int32_t id, const CatalogueSensor *sensor);

// One request as a listing line: id, label, and then its reading, its
// refusal status or "write-only". `sensor` is null for an id outside the
// catalogue; `result` is null for a setting that was not requested.
std::string sensor_line(int32_t id, const CatalogueSensor *sensor, const StepResult *result);

// The same as JSON members: id, label, kind, channel, and the status, value,
// scale and decoded reading when there is a result.
nlohmann::ordered_json sensor_json(int32_t id, const CatalogueSensor *sensor,
                                   const StepResult *result);

// A status code, or NO_HOOK for a request that found its hook slot empty.
std::string step_status(const StepResult &result);

}  // namespace hwmsim
