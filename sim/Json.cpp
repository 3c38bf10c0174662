// Strict JSON parsing and the number and status forms.
#include "Json.h"

#include <utility>
#include <vector>

#include "Format.h"

namespace hwmsim {

namespace {

using nlohmann::json;

// Builds the document in one pass over the text: a repeated member is
// refused when its key arrives (each open object is its own key set), and so
// is nesting deeper than kMaxJsonDepth. The elements of the array member
// `streamed` of a top-level object go to `sink` one by one as they complete,
// instead of into the document. Paths name elements in messages:
// "board.port_monitor", "steps[3]".
class StrictBuilder {
 public:
  StrictBuilder(const std::string &origin, const std::string &streamed, const ElementSink &sink)
      : origin_(origin), streamed_(streamed), sink_(sink) {
    // A streamed element is built inside its frame: the frames never move.
    frames_.reserve(kMaxJsonDepth);
  }

  // The public functions from here to parse_error are the callbacks of json::sax_parse, in text
  // order. Returning false stops the parse, and whichever does so sets error_ first.
  bool null() { return put(nullptr); }
  bool boolean(bool value) { return put(value); }
  bool number_integer(json::number_integer_t value) { return put(value); }
  bool number_unsigned(json::number_unsigned_t value) { return put(value); }
  // An integer too large for 64 bits also arrives here, as a double, and number_from_json later
  // refuses it.
  bool number_float(json::number_float_t value, const json::string_t &) { return put(value); }
  bool string(json::string_t &value) { return put(std::move(value)); }
  bool binary(json::binary_t &value) { return put(json::binary(std::move(value))); }
  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t &key) {
    Frame &frame = frames_.back();
    // A streamed member stays in its object as an empty array, so its repetition is caught here
    // too.
    if (frame.value->contains(key)) {
      error_ = origin_ + ": " + (frame.path.empty() ? "top level" : frame.path) + ": member \"" +
               key + "\" is repeated";
      return false;
    }
    frame.key = std::move(key);
    return true;
  }

  bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &error) {
    // A parse error, or a number too large even for a double (1e400). what()
    // is "[json.exception.parse_error.101] parse error at line L, column C:
    // ..."; the bracketed tag means nothing to a reader.
    std::string message = error.what();
    std::size_t start = message.find("] ");
    error_ = origin_ + ": malformed JSON: " +
             (start == std::string::npos ? message : message.substr(start + 2));
    return false;
  }

  json take_document() { return std::move(document_); }
  const std::string &error() const { return error_; }

 private:
  // One open object or array. `value` points at the container being filled: in document_, inside
  // its parent, or in the parent frame's `element`. `key` is the member awaiting its value, and
  // `index` is the number the next array element will get.
  struct Frame {
    json *value;
    std::string path;
    std::string key;
    std::size_t index = 0;
    // The elements of this array go to the sink; the one being built lives
    // in `element`.
    bool streamed = false;
    json element;
  };

  // The path of the element that starts now; in an array it takes the next
  // index.
  std::string element_name() {
    if (frames_.empty()) {
      return "";
    }
    Frame &frame = frames_.back();
    if (frame.value->is_object()) {
      return frame.path.empty() ? frame.key : frame.path + "." + frame.key;
    }
    // The increment makes this a call to make exactly once per element; put calls it for that
    // effect alone.
    return frame.path + "[" + std::to_string(frame.index++) + "]";
  }

  // Where the element that starts now goes.
  json &slot() {
    Frame &frame = frames_.back();
    if (frame.value->is_object()) {
      return (*frame.value)[frame.key];
    }
    if (frame.streamed) {
      return frame.element;
    }
    // Growing the array may move its elements, but that happens only when no child of it is open,
    // so the `value` pointers held by deeper frames stay valid.
    frame.value->push_back(nullptr);
    return frame.value->back();
  }

  bool put(json value) {
    if (frames_.empty()) {
      document_ = std::move(value);
      return true;
    }
    bool streamed = frames_.back().streamed;
    // Copied before element_name advances it, so the sink gets this element's own index.
    std::size_t index = frames_.back().index;
    element_name();
    slot() = std::move(value);
    // A scalar is complete at once and goes to the sink here; an object or array goes from close,
    // when its last member has arrived.
    if (streamed) {
      sink_(std::move(frames_.back().element), index);
    }
    return true;
  }

  bool open(json container) {
    // This bound also keeps frames_ within its reserved capacity. A reallocation would move the
    // `element` of a streamed frame and leave pointers into it dangling.
    if (frames_.size() >= kMaxJsonDepth) {
      error_ = origin_ + ": JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
      return false;
    }
    // Tested before the new frame is pushed, so a size of 1 means that only the top-level
    // container is open. A deeper member of the same name is built into the document as usual, and
    // without a sink nothing is streamed.
    bool streamed = frames_.size() == 1 && frames_.back().value->is_object() &&
                    frames_.back().key == streamed_ && container.is_array() && sink_;
    std::string path = element_name();
    json *value = &document_;
    if (!frames_.empty()) {
      value = &slot();
    }
    *value = std::move(container);
    frames_.push_back({value, std::move(path), {}, 0, streamed, {}});
    return true;
  }

  bool close() {
    frames_.pop_back();
    // After the pop, the last frame is the parent of the container just completed. Its index was
    // advanced when the element started: element 3 left it at 4, hence the subtraction.
    if (!frames_.empty() && frames_.back().streamed) {
      Frame &frame = frames_.back();
      sink_(std::move(frame.element), frame.index - 1);
    }
    return true;
  }

  // These are references, so the constructor's arguments must outlive the builder;
  // parse_strict_json keeps it local for that.
  const std::string &origin_;
  const std::string &streamed_;
  const ElementSink &sink_;
  json document_;
  std::vector<Frame> frames_;
  std::string error_;
};

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned hex_digit_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  // Setting bit 0x20 folds upper case to lower: 'F' becomes 'f' and gives 15. The character must
  // already have passed is_hex_digit.
  return (c | 0x20) - 'a' + 10;
}

[[noreturn]] void refuse(const std::string &where, const std::string &problem) {
  throw InputError(where + ": " + problem);
}

std::string range_text(int64_t min, uint64_t max) {
  return "(" + std::to_string(min) + " to " + std::to_string(max) + ")";
}

}  // namespace

json parse_strict_json(const std::string &text, const std::string &origin,
                       const std::string &streamed, const ElementSink &sink) {
  StrictBuilder builder(origin, streamed, sink);
  // Elements handed to the sink before an error stay delivered, so a caller must not treat them as
  // final until this function returns. An exception thrown by the sink passes through.
  if (!json::sax_parse(text, &builder)) {
    throw InputError(builder.error());
  }
  return builder.take_document();
}

std::optional<Number> number_from_text(const std::string &text) {
  Number number;
  std::size_t position = 0;
  unsigned base = 10;
  // A bare "0x" is too short for this branch and fails below at the 'x'. So does "-0x10", since a
  // sign is taken with decimal digits only. A leading zero does not mean octal: "010" is 10.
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
    // Tested before multiplying, as the product could wrap. In decimal, 1844674407370955161 may
    // still take a 5, which makes UINT64_MAX, but not a 6.
    if (number.magnitude > (UINT64_MAX - value) / base) {
      return std::nullopt;
    }
    number.magnitude = number.magnitude * base + value;
  }
  // "-0" becomes plain 0, so read_unsigned accepts it.
  if (number.magnitude == 0) {
    number.negative = false;
  }
  return number;
}

std::optional<Number> number_from_json(const json &value) {
  // Asked first because is_number_integer is true for unsigned values as well, and those above
  // INT64_MAX would not survive get<int64_t>.
  if (value.is_number_unsigned()) {
    return Number{false, value.get<uint64_t>()};
  }
  if (value.is_number_integer()) {
    int64_t signed_value = value.get<int64_t>();
    // Negating in unsigned arithmetic also works for INT64_MIN, whose magnitude 2^63 does not fit
    // an int64_t.
    return Number{signed_value < 0, signed_value < 0 ? 0 - static_cast<uint64_t>(signed_value)
                                                     : static_cast<uint64_t>(signed_value)};
  }
  if (value.is_string()) {
    return number_from_text(value.get<std::string>());
  }
  // Floating-point values, even 1.0, end here with booleans, null and containers.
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
  // Magnitudes are compared, which needs min <= 0 <= max. With min = -128, a negative magnitude of
  // 128 fits and 129 does not.
  bool fits = number->negative ? number->magnitude <= 0 - static_cast<uint64_t>(min)
                               : number->magnitude <= static_cast<uint64_t>(max);
  if (!fits) {
    refuse(where, shown(value) + " is out of range " + range_text(min, max));
  }
  // The unsigned subtraction wraps to the two's complement pattern, so INT64_MIN is converted
  // without signed overflow.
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
    // A string that is no status name is not refused yet: "0x80000003" falls through and is read
    // as a number.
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
  // The 64-bit form has its error flag in bit 63, which moves to bit 31: 0x8000000000000003
  // becomes 0x80000003. Bits 31 to 62 must be zero, since the narrowing would lose or confuse
  // them.
  if (!number->negative && (code & kError64) != 0 && (code & ~kError64) < 0x80000000ULL) {
    return static_cast<uint32_t>(code & ~kError64) | 0x80000000u;
  }
  refuse(where, shown(value) + " is not a 32-bit or 64-bit status code");
}

}  // namespace hwmsim
