// Readings in their units, limit-status bits and fan-control fields.
#include "Readings.h"

#include "Format.h"
#include "HwmKinds.h"
#include "HwmMonitor.h"

namespace hwmsim {

namespace {

using nlohmann::ordered_json;

// Turns one request result into a fixed-column listing line or a JSON object. Both outputs ask
// shown_as how the sensor's kind is displayed, then share the same decoders, so a listing and its
// JSON agree on rounding, alarm bits and block fields. A result is decoded only when the sensor is
// in the catalogue and the status is present and zero; otherwise the status stands in for a
// reading. The widths here are minimums: longer text is kept whole and pushes later columns right.
constexpr int kIdWidth = 5;
constexpr int kLabelWidth = 10;
constexpr int kNumberWidth = 9;
constexpr int kUnitWidth = 3;
constexpr int kValueWidth = 8;
// "alarms 0x07 status,high,low"
constexpr int kAlarmsWidth = 27;

struct LimitBit {
  uint64_t mask;
  const char *name;
};

// Bit 0: the monitor's status register is not 0; bit 1: the reading is above
// its high limit; bit 2: below its low limit.
constexpr LimitBit kLimitBits[] = {{0x1, "status"}, {0x2, "high"}, {0x4, "low"}};

// Exponents of zero or below give 1, so a kind without decimals needs no special case in
// scaled_decimal.
uint64_t power_of_ten(int exponent) {
  uint64_t result = 1;
  for (int i = 0; i < exponent; i++) {
    result *= 10;
  }
  return result;
}

// Display columns of a UTF-8 text: one per code point.
std::size_t display_width(const std::string &text) {
  std::size_t width = 0;
  for (unsigned char c : text) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a degree sign followed
    // by C is three bytes but two columns.
    width += (c & 0xC0) != 0x80 ? 1 : 0;
  }
  return width;
}

std::string pad_left(const std::string &text, std::size_t width) {
  std::size_t shown = display_width(text);
  return shown >= width ? text : std::string(width - shown, ' ') + text;
}

std::string pad_right(const std::string &text, std::size_t width) {
  std::size_t shown = display_width(text);
  return shown >= width ? text : text + std::string(width - shown, ' ');
}

// An empty status means no hook was called, which counts as failure; testing it first keeps the
// dereference valid.
bool succeeded(const StepResult &result) { return result.status && *result.status == 0; }

// Names follow table order, joined by commas: 0x05 gives "status,low". With none of the three bits
// set, the text is "ok".
std::string limit_bits_text(uint64_t bits) {
  std::string names;
  for (const LimitBit &bit : kLimitBits) {
    if ((bits & bit.mask) != 0) {
      names += (names.empty() ? "" : ",") + std::string(bit.name);
    }
  }
  return "alarms " + hex(bits, 2) + " " + (names.empty() ? "ok" : names);
}

std::string fan_control_text(const FanControlBlock &block) {
  // The word is padded to four places because an 11-bit value reaches at most 2047.
  return "b0=" + hex(block.byte0, 2) + " b1=" + hex(block.byte1, 2) + " b2=" + hex(block.byte2, 2) +
         " b3=" + hex(block.byte3, 2) + " word=" + pad_left(std::to_string(block.word), 4) +
         " flag=" + (block.flag ? "1" : "0") + " b6=" + hex(block.byte6, 2) +
         " b7=" + hex(block.byte7, 2);
}

// How a reading of the sensor shows, from its kind's row: a kind without one,
// and a measurement without a scale, show their raw value and scale only.
HWM_KIND_SHOWN_AS shown_as(const CatalogueSensor &sensor, const StepResult &result) {
  const HWM_KIND_INFO *info = HwmFindKind(sensor.kind);
  // The null test must come first. Callers rely on a measurement answer meaning that the kind has
  // a row and the scale is not 0: they dereference HwmFindKind and divide by the scale without
  // checking again.
  if (info == nullptr || (info->ShownAs == HwmShownAsMeasurement && result.scale == 0)) {
    return HwmShownAsRawValue;
  }
  return info->ShownAs;
}

// The reading column of a successful read, and the raw value / scale after it.
std::string reading_text(const CatalogueSensor &sensor, const StepResult &result) {
  std::string raw =
      pad_left(std::to_string(result.value), kValueWidth) + " / " + std::to_string(result.scale);
  switch (shown_as(sensor, result)) {
    case HwmShownAsFanControlBlock:
      return fan_control_text(decode_fan_control(result.value)) + "  " + hex(result.value, 16) +
             " / " + std::to_string(result.scale);
    case HwmShownAsLimitBits:
      return pad_right(limit_bits_text(result.value), kAlarmsWidth) + "  " + raw;
    case HwmShownAsMeasurement: {
      const HWM_KIND_INFO &info = *HwmFindKind(sensor.kind);
      return pad_left(scaled_decimal(result.value, result.scale, info.Decimals), kNumberWidth) +
             " " + pad_right(info.Unit, kUnitWidth) + "  " + raw;
    }
    case HwmShownAsRawValue:
      break;
  }
  // Blanks as wide as the number, space, unit and two-space gap of a measurement (9 + 1 + 3 + 2 =
  // 15), so raw values line up under those of measurements.
  return std::string(kNumberWidth + 1 + kUnitWidth + 2, ' ') + raw;
}

}  // namespace

// Works in integers only, so no binary floating-point error enters the text. The scale must not be
// 0. With up to 9 decimals the doubled product below fits in 64 bits, since the remainder is under
// 2^32.
std::string scaled_decimal(uint64_t value, uint32_t scale, int decimals) {
  uint64_t whole = value / scale;
  uint64_t remainder = value % scale;
  uint64_t unit = power_of_ten(decimals);
  // Adding half the divisor rounds half up. For 1045 / 1000 at 3 decimals: (2 * 45 * 1000 + 1000)
  // / 2000 = 45.
  uint64_t fraction = (2 * remainder * unit + scale) / (2 * uint64_t{scale});
  // Rounding can fill the fraction: 1999 / 1000 at 1 decimal gives 10 tenths, which carries to
  // "2.0". Without decimals the unit is 1, so this carry does all the rounding.
  if (fraction == unit) {
    whole++;
    fraction = 0;
  }
  std::string text = std::to_string(whole);
  if (decimals > 0) {
    std::string digits = std::to_string(fraction);
    // Leading zeros restore the place value, 45 becoming "045". After the carry the fraction has
    // no more digits than decimals, so the unsigned subtraction cannot wrap.
    text += "." + std::string(decimals - digits.size(), '0') + digits;
  }
  return text;
}

FanControlBlock decode_fan_control(uint64_t block) {
  auto byte = [block](int index) { return static_cast<uint8_t>(block >> (8 * index)); };
  // Bytes 4 and 5 are read together, low byte first: 0x8123 there gives the flag set and the word
  // 0x123, or 291.
  uint16_t word = static_cast<uint16_t>(block >> 32);
  FanControlBlock decoded;
  decoded.byte0 = byte(0);
  decoded.byte1 = byte(1);
  decoded.byte2 = byte(2);
  decoded.byte3 = byte(3);
  decoded.word = word & HWM_FAN_BLOCK_WORD_MASK;
  decoded.flag = (word & HWM_FAN_BLOCK_FLAG) != 0;
  decoded.byte6 = byte(6);
  decoded.byte7 = byte(7);
  return decoded;
}

std::string step_status(const StepResult &result) {
  return result.status ? status_name(*result.status) : "NO_HOOK";
}

std::string sensor_prefix(int32_t id, const CatalogueSensor *sensor) {
  return pad_left(std::to_string(id), kIdWidth) + "  " +
         pad_right(sensor ? sensor_label(sensor->kind, sensor->channel) : "-", kLabelWidth);
}

std::string sensor_line(int32_t id, const CatalogueSensor *sensor, const StepResult *result) {
  std::string line = sensor_prefix(id, sensor);
  if (result == nullptr) {
    return line + "write-only";
  }
  // Without a catalogue entry there is no kind to decode by, so even a successful read shows just
  // its status.
  if (sensor == nullptr || !succeeded(*result)) {
    return line + step_status(*result);
  }
  return line + reading_text(*sensor, *result);
}

ordered_json sensor_json(int32_t id, const CatalogueSensor *sensor, const StepResult *result) {
  ordered_json json;
  json["id"] = id;
  if (sensor != nullptr) {
    json["label"] = sensor_label(sensor->kind, sensor->channel);
    json["family"] = sensor->family;
    json["kind"] = kind_name(sensor->kind);
    json["channel"] = sensor->channel;
    json["access"] = !is_readable_kind(sensor->kind)  ? "write-only"
                     : is_writable_kind(sensor->kind) ? "read-write"
                                                      : "read";
  } else {
    json["label"] = nullptr;
  }
  // A setting that was not requested ends here, with no status, value or scale members.
  if (result == nullptr) {
    return json;
  }
  json["status"] = step_status(*result);
  // Value and scale are written for failed requests too; only the decoded members below depend on
  // success.
  json["value"] = result->value;
  json["scale"] = result->scale;
  if (sensor == nullptr || !succeeded(*result)) {
    return json;
  }
  switch (shown_as(*sensor, *result)) {
    case HwmShownAsFanControlBlock: {
      FanControlBlock block = decode_fan_control(result->value);
      json["block"] = {{"byte0", block.byte0}, {"byte1", block.byte1}, {"byte2", block.byte2},
                       {"byte3", block.byte3}, {"word", block.word},   {"flag", block.flag},
                       {"byte6", block.byte6}, {"byte7", block.byte7}};
      break;
    }
    case HwmShownAsLimitBits: {
      ordered_json alarms;
      for (const LimitBit &bit : kLimitBits) {
        alarms[bit.name] = (result->value & bit.mask) != 0;
      }
      json["alarms"] = alarms;
      break;
    }
    case HwmShownAsMeasurement: {
      const HWM_KIND_INFO &info = *HwmFindKind(sensor->kind);
      std::string reading = scaled_decimal(result->value, result->scale, info.Decimals);
      // The rounded text is parsed back so that JSON carries the listing's figure as a number: an
      // integer for kinds without decimals, otherwise a double.
      if (info.Decimals == 0) {
        json["reading"] = std::stoull(reading);
      } else {
        json["reading"] = std::stod(reading);
      }
      json["unit"] = info.Unit;
      break;
    }
    case HwmShownAsRawValue:
      break;
  }
  return json;
}

}  // namespace hwmsim
