// Strict JSON parsing and the number and status forms.
#include "Json.h"

#include <set>
#include <vector>

#include "Format.h"

namespace hwmsim {

namespace {

using nlohmann::json;

// Tracks where the parser is, so that a repeated member can be named by its
// path ("board.port_monitor"), and refuses it.
class RepeatedMemberCheck {
 public:
  explicit RepeatedMemberCheck(const std::string &origin) : origin_(origin) {}

  bool operator()(int, json::parse_event_t event, json &parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start:
        frames_.push_back({event == json::parse_event_t::object_start, element_name(), {}, {}, 0});
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        frames_.pop_back();
        break;
      case json::parse_event_t::key: {
        Frame &frame = frames_.back();
        frame.key = parsed.get<std::string>();
        if (!frame.keys.insert(frame.key).second) {
          throw InputError(origin_ + ": " + (frame.path.empty() ? "top level" : frame.path) +
                           ": member \"" + frame.key + "\" is repeated");
        }
        break;
      }
      case json::parse_event_t::value:
        element_name();
        break;
    }
    return true;
  }

 private:
  struct Frame {
    bool object;
    std::string path;
    std::set<std::string> keys;
    std::string key;
    unsigned index;
  };

  // The path of the element that starts now; in an array it takes the next
  // index.
  std::string element_name() {
    if (frames_.empty()) {
      return "";
    }
    Frame &frame = frames_.back();
    std::string prefix = frame.path.empty() ? "" : frame.path;
    if (frame.object) {
      return prefix.empty() ? frame.key : prefix + "." + frame.key;
    }
    return prefix + "[" + std::to_string(frame.index++) + "]";
  }

  std::string origin_;
  std::vector<Frame> frames_;
};

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned hex_digit_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  return (c | 0x20) - 'a' + 10;
}

[[noreturn]] void refuse(const std::string &where, const std::string &problem) {
  throw InputError(where + ": " + problem);
}

std::string range_text(int64_t min, uint64_t max) {
  return "(" + std::to_string(min) + " to " + std::to_string(max) + ")";
}

}  // namespace

json parse_strict_json(const std::string &text, const std::string &origin) {
  try {
    return json::parse(text, RepeatedMemberCheck(origin));
  } catch (const json::exception &error) {
    // A parse error, or a number too large even for a double (1e400). what()
    // is "[json.exception.parse_error.101] parse error at line L, column C:
    // ..."; the bracketed tag means nothing to a reader.
    std::string message = error.what();
    std::size_t start = message.find("] ");
    throw InputError(origin + ": malformed JSON: " +
                     (start == std::string::npos ? message : message.substr(start + 2)));
  }
}

std::optional<Number> number_from_text(const std::string &text) {
  Number number;
  std::size_t position = 0;
  unsigned base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    position = 2;
  } else if (!text.empty() && text[0] == '-') {
    number.negative = true;
    position = 1;
  }
  if (position == text.size()) {
    return std::nullopt;
  }
  for (; position < text.size(); position++) {
    char c = text[position];
    bool digit = base == 16 ? is_hex_digit(c) : (c >= '0' && c <= '9');
    if (!digit) {
      return std::nullopt;
    }
    unsigned value = hex_digit_value(c);
    if (number.magnitude > (UINT64_MAX - value) / base) {
      return std::nullopt;
    }
    number.magnitude = number.magnitude * base + value;
  }
  if (number.magnitude == 0) {
    number.negative = false;
  }
  return number;
}

std::optional<Number> number_from_json(const json &value) {
  if (value.is_number_unsigned()) {
    return Number{false, value.get<uint64_t>()};
  }
  if (value.is_number_integer()) {
    int64_t signed_value = value.get<int64_t>();
    return Number{signed_value < 0, signed_value < 0 ? 0 - static_cast<uint64_t>(signed_value)
                                                     : static_cast<uint64_t>(signed_value)};
  }
  if (value.is_string()) {
    return number_from_text(value.get<std::string>());
  }
  return std::nullopt;
}

std::string shown(const json &value) { return value.dump(); }

uint64_t read_unsigned(const json &value, uint64_t max, const std::string &where) {
  std::optional<Number> number = number_from_json(value);
  if (!number) {
    refuse(where, shown(value) + " is not a number");
  }
  if (number->negative || number->magnitude > max) {
    refuse(where, shown(value) + " is out of range " + range_text(0, max));
  }
  return number->magnitude;
}

int64_t read_signed(const json &value, int64_t min, int64_t max, const std::string &where) {
  std::optional<Number> number = number_from_json(value);
  if (!number) {
    refuse(where, shown(value) + " is not a number");
  }
  bool fits = number->negative ? number->magnitude <= 0 - static_cast<uint64_t>(min)
                               : number->magnitude <= static_cast<uint64_t>(max);
  if (!fits) {
    refuse(where, shown(value) + " is out of range " + range_text(min, max));
  }
  return number->negative ? static_cast<int64_t>(0 - number->magnitude)
                          : static_cast<int64_t>(number->magnitude);
}

unsigned read_register_key(const std::string &key, unsigned min, unsigned max,
                           const std::string &where) {
  std::optional<Number> number = number_from_text(key);
  if (!number) {
    refuse(where, "key \"" + key + "\" is not a number");
  }
  if (number->negative || number->magnitude < min || number->magnitude > max) {
    refuse(where,
           "key \"" + key + "\" is out of range (" + hex(min, 2) + " to " + hex(max, 2) + ")");
  }
  return static_cast<unsigned>(number->magnitude);
}

uint32_t read_status(const json &value, const std::string &where) {
  if (value.is_string()) {
    if (std::optional<uint32_t> named = parse_status_name(value.get<std::string>())) {
      return *named;
    }
  }
  std::optional<Number> number = number_from_json(value);
  if (!number) {
    refuse(where, shown(value) + " is not a status");
  }
  constexpr uint64_t kError64 = 0x8000000000000000ULL;
  uint64_t code = number->magnitude;
  if (!number->negative && code <= UINT32_MAX) {
    return static_cast<uint32_t>(code);
  }
  if (!number->negative && (code & kError64) != 0 && (code & ~kError64) < 0x80000000ULL) {
    return static_cast<uint32_t>(code & ~kError64) | 0x80000000u;
  }
  refuse(where, shown(value) + " is not a 32-bit or 64-bit status code");
}

}  // namespace hwmsim
