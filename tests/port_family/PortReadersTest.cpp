// The measurement readers, each case a whole trace: the registers picked by
// channel, the fallbacks to channel 0, the refusals and the scale set.
#include <utility>

#include "PortFixture.h"

namespace porttest {
namespace {

// One row of the table. Rows are filled by position, so the order of the fields must match every
// row in kCases; two neighbouring fields of the same type could be swapped without a compile
// error.
struct ReadCase {
  const char *name;
  uint8_t kind;
  // A channel past the last sensor is handled by kind: limit status 7 and voltage 8 are refused,
  // temperature 3 and 4 succeed with 0 and touch no register, while temperature 5 and 9 and fan
  // speed 6 and 7 read channel 0's registers.
  uint8_t channel;
  // Index and byte pairs set before the run. For fan speed, 0x18 = 0x02 and 0x0D = 0x1C join to
  // the count 0x021C = 540, and 675000 / 540 gives 1250. A count of 0, or 0xFF in either byte,
  // gives 0 instead of a division.
  std::vector<std::pair<uint8_t, uint8_t>> indexed;
  // Offset and byte pairs, lowest byte first. 0x34, 0x12, 0x78, 0x56 from 0x0C10 are read as one
  // 4-byte access, 0x56781234, of which the value keeps only the low 16 bits, 0x1234.
  std::vector<std::pair<uint16_t, uint8_t>> window;
  // Accesses in the order they must happen, repeats included: limit status fetches the reading
  // again before the low limit rather than reusing the first fetch.
  Lines trace;
  // Nullopt: refused as unavailable, Value and Scale untouched.
  std::optional<uint64_t> value;
  // Compared only when a value is expected; the 0 in refused rows is a filler. A raw 0x2D = 45 at
  // scale 10 gives the value 450, and a raw 0xFF = 255 at scale 100000 gives 25500.
  uint32_t scale;
};

// Every register of the monitor that no case sets reads 0x00, so a reader
// that picked a wrong register shows it in its trace.
const ReadCase kCases[] = {
    {"LimitStatusAtStartupLimits",
     HWM_KIND_LIMIT_STATUS,
     0,
     {{0x20, 0x80}, {0x30, 0xFF}, {0x31, 0x00}},
     {},
     Join({IndexedRead(0x02, 0x00), IndexedRead(0x20, 0x80), IndexedRead(0x30, 0xFF),
           IndexedRead(0x20, 0x80), IndexedRead(0x31, 0x00)}),
     0,
     0},
    {"LimitStatusReadingEqualToBothLimits",
     HWM_KIND_LIMIT_STATUS,
     1,
     {{0x21, 0x40}, {0x32, 0x40}, {0x33, 0x40}},
     {},
     Join({IndexedRead(0x02, 0x00), IndexedRead(0x21, 0x40), IndexedRead(0x32, 0x40),
           IndexedRead(0x21, 0x40), IndexedRead(0x33, 0x40)}),
     0,
     0},
    {"LimitStatusAboveHigh",
     HWM_KIND_LIMIT_STATUS,
     3,
     {{0x02, 0x04}, {0x23, 0x90}, {0x36, 0x80}, {0x37, 0x10}},
     {},
     Join({IndexedRead(0x02, 0x04), IndexedRead(0x23, 0x90), IndexedRead(0x36, 0x80),
           IndexedRead(0x23, 0x90), IndexedRead(0x37, 0x10)}),
     3,
     0},
    {"LimitStatusBelowLow",
     HWM_KIND_LIMIT_STATUS,
     6,
     {{0x02, 0x01}, {0x26, 0x05}, {0x3C, 0x80}, {0x3D, 0x10}},
     {},
     Join({IndexedRead(0x02, 0x01), IndexedRead(0x26, 0x05), IndexedRead(0x3C, 0x80),
           IndexedRead(0x26, 0x05), IndexedRead(0x3D, 0x10)}),
     5,
     0},
    {"LimitStatusChannel7Unavailable", HWM_KIND_LIMIT_STATUS, 7, {}, {}, {}, std::nullopt, 0},
    {"VoltageChannel0",
     HWM_KIND_VOLTAGE,
     0,
     {{0x20, 0xFF}},
     {},
     IndexedRead(0x20, 0xFF),
     25500,
     100000},
    {"VoltageChannel6",
     HWM_KIND_VOLTAGE,
     6,
     {{0x26, 0x01}},
     {},
     IndexedRead(0x26, 0x01),
     100,
     100000},
    {"VoltageChannel7ReadsIndex28",
     HWM_KIND_VOLTAGE,
     7,
     {{0x27, 0x11}, {0x28, 0x7B}},
     {},
     IndexedRead(0x28, 0x7B),
     12300,
     100000},
    {"VoltageChannel8Unavailable", HWM_KIND_VOLTAGE, 8, {}, {}, {}, std::nullopt, 0},
    {"TemperatureChannel0",
     HWM_KIND_TEMPERATURE,
     0,
     {{0x29, 0x2D}},
     {},
     IndexedRead(0x29, 0x2D),
     450,
     10},
    {"TemperatureChannel1",
     HWM_KIND_TEMPERATURE,
     1,
     {{0x2A, 0xFF}},
     {},
     IndexedRead(0x2A, 0xFF),
     2550,
     10},
    {"TemperatureChannel2",
     HWM_KIND_TEMPERATURE,
     2,
     {{0x2B, 0x01}},
     {},
     IndexedRead(0x2B, 0x01),
     10,
     10},
    {"TemperatureChannel3HasNoSensor", HWM_KIND_TEMPERATURE, 3, {{0x29, 0x2D}}, {}, {}, 0, 10},
    {"TemperatureChannel4HasNoSensor", HWM_KIND_TEMPERATURE, 4, {{0x29, 0x2D}}, {}, {}, 0, 10},
    {"TemperatureChannel5UsesChannel0",
     HWM_KIND_TEMPERATURE,
     5,
     {{0x29, 0x2D}},
     {},
     IndexedRead(0x29, 0x2D),
     450,
     10},
    {"TemperatureChannel9UsesChannel0",
     HWM_KIND_TEMPERATURE,
     9,
     {{0x29, 0x37}},
     {},
     IndexedRead(0x29, 0x37),
     550,
     10},
    {"FanSpeedCountOne",
     HWM_KIND_FAN_SPEED,
     0,
     {{0x18, 0x00}, {0x0D, 0x01}},
     {},
     Join({IndexedRead(0x18, 0x00), IndexedRead(0x0D, 0x01)}),
     675000,
     1},
    {"FanSpeedChannel1LargestCount",
     HWM_KIND_FAN_SPEED,
     1,
     {{0x19, 0xFE}, {0x0E, 0xFE}},
     {},
     Join({IndexedRead(0x19, 0xFE), IndexedRead(0x0E, 0xFE)}),
     10,
     1},
    {"FanSpeedChannel2",
     HWM_KIND_FAN_SPEED,
     2,
     {{0x1A, 0x05}, {0x0F, 0x46}},
     {},
     Join({IndexedRead(0x1A, 0x05), IndexedRead(0x0F, 0x46)}),
     500,
     1},
    {"FanSpeedLowByteOverflowed",
     HWM_KIND_FAN_SPEED,
     0,
     {{0x18, 0x00}, {0x0D, 0xFF}},
     {},
     Join({IndexedRead(0x18, 0x00), IndexedRead(0x0D, 0xFF)}),
     0,
     1},
    {"FanSpeedHighByteOverflowed",
     HWM_KIND_FAN_SPEED,
     0,
     {{0x18, 0xFF}, {0x0D, 0x00}},
     {},
     Join({IndexedRead(0x18, 0xFF), IndexedRead(0x0D, 0x00)}),
     0,
     1},
    {"FanSpeedCountZero",
     HWM_KIND_FAN_SPEED,
     0,
     {},
     {},
     Join({IndexedRead(0x18, 0x00), IndexedRead(0x0D, 0x00)}),
     0,
     1},
    {"FanSpeedChannel6UsesChannel0",
     HWM_KIND_FAN_SPEED,
     6,
     {{0x18, 0x02}, {0x0D, 0x1C}},
     {},
     Join({IndexedRead(0x18, 0x02), IndexedRead(0x0D, 0x1C)}),
     1250,
     1},
    {"FanSpeedChannel7UsesChannel0",
     HWM_KIND_FAN_SPEED,
     7,
     {{0x18, 0x02}, {0x0D, 0x1C}},
     {},
     Join({IndexedRead(0x18, 0x02), IndexedRead(0x0D, 0x1C)}),
     1250,
     1},
    {"FanSpeedChannel3FromWindow",
     HWM_KIND_FAN_SPEED,
     3,
     {},
     {{0x0C10, 0x34}, {0x0C11, 0x12}, {0x0C12, 0x78}, {0x0C13, 0x56}},
     WindowRead(4, 0x0C10, 0x56781234),
     0x1234,
     1},
    {"FanSpeedChannel4FromWindowUnchanged",
     HWM_KIND_FAN_SPEED,
     4,
     {},
     {{0x0C12, 0xFF}, {0x0C13, 0xFF}, {0x0C14, 0x01}},
     WindowRead(4, 0x0C12, 0x0001FFFF),
     0xFFFF,
     1},
    {"FanSpeedChannel5FromWindow",
     HWM_KIND_FAN_SPEED,
     5,
     {},
     {{0x0C14, 0x00}, {0x0C15, 0x80}, {0x0C16, 0xAA}, {0x0C17, 0xBB}},
     WindowRead(4, 0x0C14, 0xBBAA8000),
     0x8000,
     1},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ReadCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const ReadCase &c, std::ostream *os) { *os << c.name; }

// WithParamInterface adds only GetParam; TestWithParam would bring in a second ::testing::Test
// base beside the fixture's own.
class PortReaderTest : public PortFamilyFixture, public ::testing::WithParamInterface<ReadCase> {};

// Selects the sensor, fills the registers, runs the reader once and then checks trace, status and
// context. The checks are EXPECTs, so a wrong trace still lets the value be reported, which helps
// to tell a wrong register from a wrong conversion.
TEST_P(PortReaderTest, ReadsItsRegistersAndScale) {
  const ReadCase &c = GetParam();
  Sensor(c.kind, c.channel);
  for (auto [index, value] : c.indexed) {
    PokeIndexed(index, value);
  }
  for (auto [offset, value] : c.window) {
    PokeWindow(offset, value);
  }
  const EFI_STATUS status = Run(PortFamilyRead);
  // Whole lists are compared, so an extra, missing or reordered access fails even when the value
  // comes out right.
  EXPECT_EQ(lines_, c.trace);
  if (c.value) {
    EXPECT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(context().Value, *c.value);
    EXPECT_EQ(context().Scale, c.scale);
  } else {
    EXPECT_EQ(status, EFI_UNSUPPORTED);
    // The preset values still being there shows that a refusal stored nothing, not even a zero.
    EXPECT_EQ(context().Value, kPresetValue);
    EXPECT_EQ(context().Scale, kPresetScale);
  }
}

// ValuesIn copies kCases during static initialization, so the table has to be defined earlier in
// this same source file. The names become test name suffixes and must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, PortReaderTest, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace porttest
