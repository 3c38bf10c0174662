// Strict reading of profile and scenario JSON: malformed text and repeated
// member names are refused, and numbers and statuses are read in the forms
// the platform accepts. Every refusal is an InputError whose message names
// the place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "Message.h"

namespace hwmsim {

// Its message may echo any byte of the input, a NUL included.
class InputError : public std::runtime_error {
 public:
  explicit InputError(const std::string &message) : std::runtime_error(without_nul(message)) {}
};

// A place in an input file, for messages: "scenario.json: board.port_monitor".
struct Place {
  std::string origin;
  std::string path;

  std::string text() const { return path.empty() ? origin : origin + ": " + path; }
  Place member(const std::string &key) const {
    return {origin, path.empty() ? key : path + "." + key};
  }
  Place element(std::size_t index) const {
    return {origin, path + "[" + std::to_string(index) + "]"};
  }
};

// Objects and arrays nested deeper than this are refused.
constexpr std::size_t kMaxJsonDepth = 64;

// Takes one element of a streamed array and its index.
using ElementSink = std::function<void(nlohmann::json &&element, std::size_t index)>;

// Parses `text` in time linear in its size; `origin` (a file name) begins
// every message. When the document is an object, the elements of its array
// member named `streamed` go to `sink` as each completes and that member is
// left an empty array.
nlohmann::json parse_strict_json(const std::string &text, const std::string &origin,
                                 const std::string &streamed = {}, const ElementSink &sink = {});

// A number form: a JSON integer, a decimal string ("32", "-1") or a hex
// string ("0x20", "0X2f").
struct Number {
  bool negative = false;
  uint64_t magnitude = 0;
};
std::optional<Number> number_from_text(const std::string &text);
std::optional<Number> number_from_json(const nlohmann::json &value);

// The number at `where`, within [0, max] or [min, max].
uint64_t read_unsigned(const nlohmann::json &value, uint64_t max, const std::string &where);
int64_t read_signed(const nlohmann::json &value, int64_t min, int64_t max,
                    const std::string &where);
// A register key of an object, within [min, max].
unsigned read_register_key(const std::string &key, unsigned min, unsigned max,
                           const std::string &where);

// A status name, WARN(n), ERROR(n) or a number (an IA32 code, or the 64-bit
// form of an error), as its IA32 code.
uint32_t read_status(const nlohmann::json &value, const std::string &where);

// A quoted, printable rendering of a JSON value for messages.
std::string shown(const nlohmann::json &value);

}  // namespace hwmsim
