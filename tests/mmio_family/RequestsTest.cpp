// Family-7 read and write requests by kind: every reader and setting writer
// as the window accesses it makes inside its hold, the kinds without a
// reader or writer, and the conversion on the read path.
#include <gtest/gtest.h>

#include "MmioFixture.h"
#include "mmio_family/HwmMmioFamily.h"
#include "sensors/HwmConversions.h"

namespace hwmtest {
namespace {

// `board` pokes window registers ("020=80 22d=e4"); `window` lists the
// accesses inside the hold, as Expand() reads them.
struct ReadCase {
  // Becomes the test's name suffix through CaseName, so it has to be unique within its
  // instantiation and keep to letters and digits.
  const char *name;
  UINT8 kind;
  UINT8 channel;
  // Registers a case leaves out read 0: CountZeroStopped pokes nothing and still expects "r018:00
  // r00d:00".
  const char *board;
  // Values, order and repeats all count, not just the offsets. An empty string expects the bare
  // hold: acquire, no window access, release.
  const char *window;
  EFI_STATUS status;
  UINT64 value;  // Value afterwards
  // kKept where the request must not store a scale. That differs from 0, which a limit status read
  // does store.
  UINT32 scale;  // Scale afterwards
};

struct WriteCase {
  const char *name;
  UINT8 kind;
  UINT8 channel;
  UINT64 value;
  const char *board;
  // In a read-modify-write the pair shows what is kept: "r05c:60 w05c:64" sets bit 2 and preserves
  // bits 5 and 6.
  const char *window;
  EFI_STATUS status;
};

// GoogleTest finds these overloads by argument-dependent lookup, so they must stay in the
// namespace of the case types. Without them a failing case would be printed as the raw bytes of
// its struct.
void PrintTo(const ReadCase &c, std::ostream *os) { *os << c.name; }
void PrintTo(const WriteCase &c, std::ostream *os) { *os << c.name; }

// Works for either case type. The instantiations have to spell out CaseName<ReadCase> or
// CaseName<WriteCase>, because the macro cannot deduce the type from the bare template name.
template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case> &info) {
  return info.param.name;
}

class ReadTest : public MmioFamilyTest, public ::testing::WithParamInterface<ReadCase> {};

// Refused cases run the same checks as accepted ones. Value and Scale start as sentinels, so a
// reader that stored something before refusing would be caught, and the hold is expected even when
// no register is touched.
TEST_P(ReadTest, ReadsItsRegistersInOrderInsideTheHold) {
  const ReadCase &c = GetParam();
  Poke(c.board);
  Outcome outcome = Read(c.kind, c.channel);
  EXPECT_EQ(outcome.status, c.status);
  EXPECT_EQ(outcome.value, c.value);
  EXPECT_EQ(outcome.scale, c.scale);
  ExpectHeld(outcome, Expand(c.window));
}

// Expected results of a request that stores nothing: the sentinels that Read() put into Value and
// Scale beforehand.
constexpr UINT64 kUnset = kSentinelValue;
constexpr UINT32 kKept = kSentinelScale;
constexpr EFI_STATUS kOk = EFI_SUCCESS;
constexpr EFI_STATUS kNo = EFI_UNSUPPORTED;

// The result is a bit set: bit 0 for the alarm read from 0x002, bit 1 for a reading above the high
// limit, bit 2 for one below the low limit. Both comparisons are strict, so 0x40 against limits of
// 0x40 gives 0. Channel n has its high limit at 0x030 + 2n and its low limit at 0x031 + 2n, and
// the reading is fetched again before each limit. Alarm plus 0x05 below 0x10 gives 1 + 4 = 5.
INSTANTIATE_TEST_SUITE_P(
    LimitStatus, ReadTest,
    ::testing::Values(
        ReadCase{"StartUpLimitsReportNothing", HWM_KIND_LIMIT_STATUS, 0, "020=80 030=ff 031=00",
                 "r002:00 r020:80 r030:ff r020:80 r031:00", kOk, 0, 0},
        ReadCase{"ReadingEqualToBothLimitsSetsNeither", HWM_KIND_LIMIT_STATUS, 1,
                 "021=40 032=40 033=40", "r002:00 r021:40 r032:40 r021:40 r033:40", kOk, 0, 0},
        ReadCase{"AlarmAndAboveHigh", HWM_KIND_LIMIT_STATUS, 2, "002=01 022=90 034=80 035=10",
                 "r002:01 r022:90 r034:80 r022:90 r035:10", kOk, 3, 0},
        ReadCase{"AlarmAndBelowLow", HWM_KIND_LIMIT_STATUS, 2, "002=01 022=05 034=80 035=10",
                 "r002:01 r022:05 r034:80 r022:05 r035:10", kOk, 5, 0},
        ReadCase{"Channel6", HWM_KIND_LIMIT_STATUS, 6, "026=ff 03c=fe 03d=00",
                 "r002:00 r026:ff r03c:fe r026:ff r03d:00", kOk, 2, 0},
        ReadCase{"Channel7Unavailable", HWM_KIND_LIMIT_STATUS, 7, "002=01 027=ff 028=ff", "", kNo,
                 kUnset, kKept}),
    CaseName<ReadCase>);

// A reading has ten bits: eight from the channel's own register, and the lowest two from a shared
// one, 0x22D for channels 0 to 3 and 0x22E for 4 to 7. Value is that number times 100. For channel
// 3, 0x22D = 0xE4 has 3 in bits 6 and 7, so (0x80 * 4 + 3) * 100 = 51500. Poking 0xE4 puts a
// different pair in each position, so a wrong shift changes the result. Channel 7 skips 0x027,
// which is poked with 0x77 to expose a reader that simply adds the channel to 0x020.
INSTANTIATE_TEST_SUITE_P(
    Voltage, ReadTest,
    ::testing::Values(
        ReadCase{"Channel3TakesBits6And7OfShared", HWM_KIND_VOLTAGE, 3, "023=80 22d=e4",
                 "r023:80 r22d:e4", kOk, 0x80 * 400 + 300, 100000},
        ReadCase{"Channel0TakesBits0And1OfShared", HWM_KIND_VOLTAGE, 0, "020=80 22d=e4",
                 "r020:80 r22d:e4", kOk, 0x80 * 400, 100000},
        ReadCase{"Channel1Largest", HWM_KIND_VOLTAGE, 1, "021=ff 22d=0c", "r021:ff r22d:0c", kOk,
                 0xFF * 400 + 300, 100000},
        ReadCase{"Channel4SecondShared", HWM_KIND_VOLTAGE, 4, "024=10 22d=ff 22e=02",
                 "r024:10 r22e:02", kOk, 0x10 * 400 + 200, 100000},
        ReadCase{"Channel6", HWM_KIND_VOLTAGE, 6, "026=01 22e=10", "r026:01 r22e:10", kOk,
                 400 + 100, 100000},
        ReadCase{"Channel7Reads028Not027", HWM_KIND_VOLTAGE, 7, "027=77 028=10 22e=c0",
                 "r028:10 r22e:c0", kOk, 0x10 * 400 + 300, 100000},
        ReadCase{"Channel8Unavailable", HWM_KIND_VOLTAGE, 8, "028=10", "", kNo, kUnset, kKept}),
    CaseName<ReadCase>);

// The register byte is stored times 10 with scale 10, so 0x2D gives 450, and 0xFF is an ordinary
// 255 rather than a negative number. Channels past 5 are not refused as they are for voltage but
// read channel 0. The 0x55 in 0x02F would give 850 if channel 6 indexed onwards.
INSTANTIATE_TEST_SUITE_P(
    Temperature, ReadTest,
    ::testing::Values(
        ReadCase{"Channel0", HWM_KIND_TEMPERATURE, 0, "029=2d", "r029:2d", kOk, 450, 10},
        ReadCase{"Channel5", HWM_KIND_TEMPERATURE, 5, "02e=ff", "r02e:ff", kOk, 2550, 10},
        ReadCase{"Channel6FallsBackToChannel0", HWM_KIND_TEMPERATURE, 6, "029=19 02f=55", "r029:19",
                 kOk, 250, 10},
        ReadCase{"Channel200FallsBackToChannel0", HWM_KIND_TEMPERATURE, 200, "029=80", "r029:80",
                 kOk, 1280, 10}),
    CaseName<ReadCase>);

// The high byte is read before the low byte, and the speed is 1350000 / (2 * count), rounded down.
// High 0x12 and low 0xFF make a count of 4863, and 1350000 / 9726 gives 138. Counts 0 and 0xFFFF
// both mean stopped; the first would otherwise divide by zero. The neighbours 0xFF00 and 0xFFFE
// still give 10, so neither byte alone may decide that a fan has stopped.
INSTANTIATE_TEST_SUITE_P(
    FanSpeed, ReadTest,
    ::testing::Values(ReadCase{"CountOne", HWM_KIND_FAN_SPEED, 0, "018=00 00d=01",
                               "r018:00 r00d:01", kOk, 675000, 1},
                      ReadCase{"LowByteFF", HWM_KIND_FAN_SPEED, 1, "019=00 00e=ff",
                               "r019:00 r00e:ff", kOk, 1350000 / 510, 1},
                      ReadCase{"High12LowFF", HWM_KIND_FAN_SPEED, 2, "01a=12 00f=ff",
                               "r01a:12 r00f:ff", kOk, 138, 1},
                      ReadCase{"HighFFLow00", HWM_KIND_FAN_SPEED, 3, "081=ff 080=00",
                               "r081:ff r080:00", kOk, 10, 1},
                      ReadCase{"HighFFLowFE", HWM_KIND_FAN_SPEED, 4, "083=ff 082=fe",
                               "r083:ff r082:fe", kOk, 10, 1},
                      ReadCase{"CountFFFFStopped", HWM_KIND_FAN_SPEED, 5, "04d=ff 04c=ff",
                               "r04d:ff r04c:ff", kOk, 0, 1},
                      ReadCase{"CountZeroStopped", HWM_KIND_FAN_SPEED, 0, "", "r018:00 r00d:00",
                               kOk, 0, 1},
                      ReadCase{"Channel6FallsBackToChannel0", HWM_KIND_FAN_SPEED, 6,
                               "018=01 00d=00", "r018:01 r00d:00", kOk, 1350000 / 512, 1}),
    CaseName<ReadCase>);

// Kind 11 reads 0 without a reader; the kinds of settings have no reader.
INSTANTIATE_TEST_SUITE_P(
    OtherKinds, ReadTest,
    ::testing::Values(ReadCase{"NoneReadsZero", HWM_KIND_NONE, 0, "029=2d", "", kOk, 0, kKept},
                      ReadCase{"LimitPair", HWM_KIND_LIMIT_PAIR, 0, "", "", kNo, kUnset, kKept},
                      ReadCase{"TemperatureSetting", HWM_KIND_TEMPERATURE_SETTING, 0, "", "", kNo,
                               kUnset, kKept},
                      ReadCase{"FanSetting", HWM_KIND_FAN_SETTING, 0, "", "", kNo, kUnset, kKept},
                      ReadCase{"Kind8", 8, 0, "", "", kNo, kUnset, kKept},
                      ReadCase{"Kind15", 15, 0, "", "", kNo, kUnset, kKept}),
    CaseName<ReadCase>);

class WriteTest : public MmioFamilyTest, public ::testing::WithParamInterface<WriteCase> {};

// Value must survive both accepted and refused writes, and Scale keeps its sentinel, so a writer
// may not use either field as scratch space.
TEST_P(WriteTest, WritesItsRegistersInOrderInsideTheHold) {
  const WriteCase &c = GetParam();
  Poke(c.board);
  Outcome outcome = Write(c.kind, c.channel, c.value);
  EXPECT_EQ(outcome.status, c.status);
  EXPECT_EQ(outcome.value, c.value) << "a write leaves Value as the request gave it";
  EXPECT_EQ(outcome.scale, kSentinelScale);
  ExpectHeld(outcome, Expand(c.window));
}

// Bits 0 to 7 of Value are the high limit and bits 8 to 15 the low limit, written in that order:
// 0x1080 puts 0x80 in 0x034 and 0x10 in 0x035. The test for zero comes after the cut to 16 bits,
// so 0x10000 restores 0xFF and 0x00 just as 0 does.
INSTANTIATE_TEST_SUITE_P(
    LimitPair, WriteTest,
    ::testing::Values(
        WriteCase{"ZeroRestoresStartUpLimits", HWM_KIND_LIMIT_PAIR, 2, 0, "", "w034:ff w035:00",
                  kOk},
        WriteCase{"HighLimitInLowByte", HWM_KIND_LIMIT_PAIR, 2, 0x1080, "", "w034:80 w035:10", kOk},
        WriteCase{"OnlyTheLow16BitsCount", HWM_KIND_LIMIT_PAIR, 2, 0x10000, "", "w034:ff w035:00",
                  kOk},
        WriteCase{"Channel0", HWM_KIND_LIMIT_PAIR, 0, 0xFFFF0A40, "", "w030:40 w031:0a", kOk},
        WriteCase{"Channel6", HWM_KIND_LIMIT_PAIR, 6, 0x2030, "", "w03c:30 w03d:20", kOk},
        // Channel 7 has no limit registers of its own: refused, channel 0's
        // limits untouched.
        WriteCase{"Channel7Refused", HWM_KIND_LIMIT_PAIR, 7, 0x1080, "030=c0 031=20", "", kNo},
        WriteCase{"Channel8Refused", HWM_KIND_LIMIT_PAIR, 8, 0x1080, "", "", kNo}),
    CaseName<WriteCase>);

// Each channel has its own enable bit and register pair; channels 3 to 5 first clear a bit in
// 0x006 or 0x004. In range, the value goes to the first register, and on channels 0 and 1 the
// second gets 0x80 for values below 127. Zero or a value above 127 clears the enable bit and
// writes 0x7F twice, except on channel 4, which stays enabled with 0x84. The range check sees more
// than the low byte: 0x0150 is out of range although 0x50 would be accepted. Bit 2 of 0x05C is set
// last.
INSTANTIATE_TEST_SUITE_P(
    TemperatureSetting, WriteTest,
    ::testing::Values(
        WriteCase{"Channel0MarksValuesBelow127", HWM_KIND_TEMPERATURE_SETTING, 0, 50, "05c=60",
                  "r00c:00 w00c:08 w040:32 w041:80 SIO r05c:60 w05c:64", kOk},
        WriteCase{"Channel0Value127Unmarked", HWM_KIND_TEMPERATURE_SETTING, 0, 127, "",
                  "r00c:00 w00c:08 w040:7f w041:00 SIO r05c:00 w05c:04", kOk},
        WriteCase{"Channel0ZeroDisables", HWM_KIND_TEMPERATURE_SETTING, 0, 0, "00c=ff",
                  "r00c:ff w00c:f7 w040:7f w041:7f SIO r05c:00 w05c:04", kOk},
        WriteCase{"Channel0AboveRangeDisables", HWM_KIND_TEMPERATURE_SETTING, 0, 0x0150, "00c=ff",
                  "r00c:ff w00c:f7 w040:7f w041:7f SIO r05c:00 w05c:04", kOk},
        WriteCase{"Channel1Value126Marked", HWM_KIND_TEMPERATURE_SETTING, 1, 126, "",
                  "r00c:00 w00c:40 w042:7e w043:80 SIO r05c:00 w05c:04", kOk},
        WriteCase{"Channel2Unmarked", HWM_KIND_TEMPERATURE_SETTING, 2, 100, "",
                  "r00c:00 w00c:80 w044:64 w045:00 SIO r05c:00 w05c:04", kOk},
        WriteCase{"Channel3ClearsFirst", HWM_KIND_TEMPERATURE_SETTING, 3, 0x30, "006=ff",
                  "r006:ff w006:f7 r00c:00 w00c:01 w0b4:30 w0b5:00 SIO r05c:00 w05c:04", kOk},
        WriteCase{"Channel4ZeroStaysEnabled", HWM_KIND_TEMPERATURE_SETTING, 4, 0, "006=ff",
                  "r006:ff w006:ef r00b:00 w00b:40 w0b6:84 w0b7:00 SIO r05c:00 w05c:04", kOk},
        WriteCase{"Channel4AboveRangeStaysEnabled", HWM_KIND_TEMPERATURE_SETTING, 4, 200, "",
                  "r006:00 w006:00 r00b:00 w00b:40 w0b6:84 w0b7:00 SIO r05c:00 w05c:04", kOk},
        WriteCase{"Channel5ZeroDisables", HWM_KIND_TEMPERATURE_SETTING, 5, 0, "004=ff 00b=ff",
                  "r004:ff w004:df r00b:ff w00b:7f w0b8:7f w0b9:7f SIO r05c:00 w05c:04", kOk},
        WriteCase{"Channel5InRange", HWM_KIND_TEMPERATURE_SETTING, 5, 0x7F, "",
                  "r004:00 w004:00 r00b:00 w00b:80 w0b8:7f w0b9:00 SIO r05c:00 w05c:04", kOk},
        WriteCase{"Channel6Refused", HWM_KIND_TEMPERATURE_SETTING, 6, 50, "", "", kNo}),
    CaseName<WriteCase>);

// Only zero or non-zero matters: zero writes 0xFF to the channel's first register, any other value
// 0xFE, and the second register gets 0xFF either way. The decision uses 16 bits, so 0x10000 counts
// as zero. The update bit here is bit 0 of 0x05C, where temperature settings use bit 2.
INSTANTIATE_TEST_SUITE_P(
    FanSetting, WriteTest,
    ::testing::Values(WriteCase{"ZeroWritesFF", HWM_KIND_FAN_SETTING, 5, 0, "05c=60",
                                "w04e:ff w04f:ff SIO r05c:60 w05c:61", kOk},
                      WriteCase{"OneWritesFE", HWM_KIND_FAN_SETTING, 5, 1, "",
                                "w04e:fe w04f:ff SIO r05c:00 w05c:01", kOk},
                      WriteCase{"AnyOtherWritesFE", HWM_KIND_FAN_SETTING, 5, 0xFFFF, "",
                                "w04e:fe w04f:ff SIO r05c:00 w05c:01", kOk},
                      WriteCase{"OnlyTheLow16BitsCount", HWM_KIND_FAN_SETTING, 0, 0x10000, "",
                                "w010:ff w01b:ff SIO r05c:00 w05c:01", kOk},
                      WriteCase{"Channel3", HWM_KIND_FAN_SETTING, 3, 7, "",
                                "w084:fe w085:ff SIO r05c:00 w05c:01", kOk},
                      WriteCase{"Channel6Refused", HWM_KIND_FAN_SETTING, 6, 1, "", "", kNo}),
    CaseName<WriteCase>);

// Kind none is refused here although reading it succeeds with 0. The refusal still happens inside
// a complete hold.
INSTANTIATE_TEST_SUITE_P(
    MeasurementKinds, WriteTest,
    ::testing::Values(WriteCase{"LimitStatus", HWM_KIND_LIMIT_STATUS, 0, 1, "", "", kNo},
                      WriteCase{"Voltage", HWM_KIND_VOLTAGE, 0, 1, "", "", kNo},
                      WriteCase{"Temperature", HWM_KIND_TEMPERATURE, 0, 1, "", "", kNo},
                      WriteCase{"FanSpeed", HWM_KIND_FAN_SPEED, 0, 1, "", "", kNo},
                      WriteCase{"None", HWM_KIND_NONE, 0, 1, "", "", kNo}),
    CaseName<WriteCase>);

using SettingsTest = MmioFamilyTest;

// Every accepted setting sets its update bit; only the first of a load runs
// the Super I/O setup, between its window writes and the update.
TEST_F(SettingsTest, OnlyTheFirstAcceptedSettingOfALoadRunsTheSetup) {
  // The two refused settings come first to show that a refusal does not use up the one-time setup.
  ExpectHeld(Write(HWM_KIND_FAN_SETTING, 6, 1), {});
  ExpectHeld(Write(HWM_KIND_TEMPERATURE_SETTING, 6, 1), {});
  ExpectHeld(Write(HWM_KIND_FAN_SETTING, 0, 1), Expand("w010:fe w01b:ff SIO r05c:00 w05c:01"));
  // 0x05C still holds bit 0 from the fan setting before, and adding bit 2 gives 0x05. The update
  // bits therefore accumulate on this board.
  ExpectHeld(Write(HWM_KIND_TEMPERATURE_SETTING, 2, 100),
             Expand("r00c:00 w00c:80 w044:64 w045:00 r05c:01 w05c:05"));
  ExpectHeld(Write(HWM_KIND_FAN_SETTING, 1, 0), Expand("w011:ff w01c:ff r05c:05 w05c:05"));
  // Loading again on the same platform resets the one-time state but not the board: 0x05C still
  // reads 0x05, and register 0x25 now reads 0x20 instead of 0.
  ASSERT_EQ(Platform().load().status, 0u);
  ExpectHeld(
      Write(HWM_KIND_FAN_SETTING, 1, 0),
      Concat({Expand("w011:ff w01c:ff"), SioSetupLines(0x20, 0x00), Expand("r05c:05 w05c:05")}));
}

// The detector's conversion runs on the raw reading before Value is stored.
TEST_F(SettingsTest, ReadAppliesTheDetectorsConversion) {
  // Both members must be given; the conversion multiplies the raw 0x80 * 400 = 51200 to 153600,
  // while Scale stays what the voltage reader stored.
  static constexpr HWM_SENSOR_DETECTOR kByThree = {HwmSucceed, ScaleBy3};
  Poke("020=80 22d=e4");
  Outcome outcome = Read(HWM_KIND_VOLTAGE, 0, &kByThree);
  EXPECT_EQ(outcome.status, EFI_SUCCESS);
  EXPECT_EQ(outcome.value, 0x80u * 400 * 3);
  EXPECT_EQ(outcome.scale, 100000u);
}

}  // namespace
}  // namespace hwmtest
