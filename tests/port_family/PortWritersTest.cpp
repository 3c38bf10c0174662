// The setting writers, each case a whole trace: the register pair picked by
// channel, the replaced values and the refusals.
#include "PortFixture.h"

namespace porttest {
namespace {

// One row of the table, filled by position. Unlike the readers' rows it needs no register
// contents, since the expected traces hold writes alone.
struct WriteCase {
  const char *name;
  uint8_t kind;
  uint8_t channel;
  // All 64 bits go into the context, but the writers look at the low 16: 0x10000 acts as 0, and
  // 0x30005 as 5.
  uint64_t value;
  // Success does not imply a write: temperature setting channels 3 and 4 succeed with an empty
  // trace, while channel 5 is refused.
  EFI_STATUS status;
  Lines trace;
};

// Limit pair and temperature setting registers step by two per channel, so limit channel 2 uses
// 0x30 + 2 * 2 = 0x34 and 0x35; fan setting registers step by one from 0x10 and 0x1B. A
// temperature setting outside 1 to 127 writes 0x7F twice, and the range is tested before the value
// is cut to a byte: 0x150 is not taken as 0x50. Any nonzero fan setting acts as 1, so 1 and 0xFFFF
// both write 0xFE.
const WriteCase kCases[] = {
    {"LimitPairZeroIsStartupState", HWM_KIND_LIMIT_PAIR, 2, 0, EFI_SUCCESS,
     Join({IndexedWrite(0x34, 0xFF), IndexedWrite(0x35, 0x00)})},
    {"LimitPairHighInLowByte", HWM_KIND_LIMIT_PAIR, 2, 0x1080, EFI_SUCCESS,
     Join({IndexedWrite(0x34, 0x80), IndexedWrite(0x35, 0x10)})},
    {"LimitPairTakesLow16Bits", HWM_KIND_LIMIT_PAIR, 2, 0x10000, EFI_SUCCESS,
     Join({IndexedWrite(0x34, 0xFF), IndexedWrite(0x35, 0x00)})},
    {"LimitPairChannel0", HWM_KIND_LIMIT_PAIR, 0, 0xFFFFFFFF00001234ull, EFI_SUCCESS,
     Join({IndexedWrite(0x30, 0x34), IndexedWrite(0x31, 0x12)})},
    {"LimitPairChannel6", HWM_KIND_LIMIT_PAIR, 6, 0x20C0, EFI_SUCCESS,
     Join({IndexedWrite(0x3C, 0xC0), IndexedWrite(0x3D, 0x20)})},
    // Channel 7 has no limit pair of its own; writing channel 0's instead
    // would replace another channel's limits.
    {"LimitPairChannel7Refused", HWM_KIND_LIMIT_PAIR, 7, 0x20C0, EFI_UNSUPPORTED, {}},
    {"LimitPairChannel8Refused", HWM_KIND_LIMIT_PAIR, 8, 0x20C0, EFI_UNSUPPORTED, {}},
    {"TemperatureSetting127", HWM_KIND_TEMPERATURE_SETTING, 0, 127, EFI_SUCCESS,
     Join({IndexedWrite(0x40, 0x7F), IndexedWrite(0x41, 0x00)})},
    {"TemperatureSetting1", HWM_KIND_TEMPERATURE_SETTING, 1, 1, EFI_SUCCESS,
     Join({IndexedWrite(0x42, 0x01), IndexedWrite(0x43, 0x00)})},
    {"TemperatureSetting128IsStartupState", HWM_KIND_TEMPERATURE_SETTING, 1, 128, EFI_SUCCESS,
     Join({IndexedWrite(0x42, 0x7F), IndexedWrite(0x43, 0x7F)})},
    {"TemperatureSettingZeroIsStartupState", HWM_KIND_TEMPERATURE_SETTING, 2, 0, EFI_SUCCESS,
     Join({IndexedWrite(0x44, 0x7F), IndexedWrite(0x45, 0x7F)})},
    {"TemperatureSetting0x150IsStartupState", HWM_KIND_TEMPERATURE_SETTING, 2, 0x0150, EFI_SUCCESS,
     Join({IndexedWrite(0x44, 0x7F), IndexedWrite(0x45, 0x7F)})},
    {"TemperatureSettingTakesLow16Bits", HWM_KIND_TEMPERATURE_SETTING, 0, 0x30005, EFI_SUCCESS,
     Join({IndexedWrite(0x40, 0x05), IndexedWrite(0x41, 0x00)})},
    {"TemperatureSettingChannel3WritesNothing",
     HWM_KIND_TEMPERATURE_SETTING,
     3,
     5,
     EFI_SUCCESS,
     {}},
    {"TemperatureSettingChannel4WritesNothing",
     HWM_KIND_TEMPERATURE_SETTING,
     4,
     5,
     EFI_SUCCESS,
     {}},
    {"TemperatureSettingChannel5Refused", HWM_KIND_TEMPERATURE_SETTING, 5, 5, EFI_UNSUPPORTED, {}},
    {"FanSettingZero", HWM_KIND_FAN_SETTING, 0, 0, EFI_SUCCESS,
     Join({IndexedWrite(0x10, 0xFF), IndexedWrite(0x1B, 0xFF)})},
    {"FanSettingOne", HWM_KIND_FAN_SETTING, 1, 1, EFI_SUCCESS,
     Join({IndexedWrite(0x11, 0xFE), IndexedWrite(0x1C, 0xFF)})},
    {"FanSetting0xFFFF", HWM_KIND_FAN_SETTING, 2, 0xFFFF, EFI_SUCCESS,
     Join({IndexedWrite(0x12, 0xFE), IndexedWrite(0x1D, 0xFF)})},
    {"FanSettingTakesLow16Bits", HWM_KIND_FAN_SETTING, 2, 0x10000, EFI_SUCCESS,
     Join({IndexedWrite(0x12, 0xFF), IndexedWrite(0x1D, 0xFF)})},
    {"FanSettingChannel3Refused", HWM_KIND_FAN_SETTING, 3, 1, EFI_UNSUPPORTED, {}},
};

// Must share the namespace of WriteCase for GoogleTest to find it and print the case name on
// failure.
void PrintTo(const WriteCase &c, std::ostream *os) { *os << c.name; }

class PortWriterTest : public PortFamilyFixture, public ::testing::WithParamInterface<WriteCase> {};

// The value goes in through the context before the run, as the writer takes no other argument.
// Trace and status are checked for each row, so a refused write that had already touched one
// register of the pair would fail.
TEST_P(PortWriterTest, WritesItsRegisterPair) {
  const WriteCase &c = GetParam();
  Sensor(c.kind, c.channel);
  context().Value = c.value;
  EXPECT_EQ(Run(PortFamilyWrite), c.status);
  EXPECT_EQ(lines_, c.trace);
  // A write neither converts nor stores anything into the context.
  EXPECT_EQ(context().Value, c.value);
  // The preset is still expected after a successful write, so a writer that set a scale as the
  // readers do would fail here.
  EXPECT_EQ(context().Scale, kPresetScale);
}

// Runs each row as its own test under the row's name, so names must not repeat within this table.
// The readers' table may use the same names because its suite is a different one.
INSTANTIATE_TEST_SUITE_P(Cases, PortWriterTest, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace porttest
