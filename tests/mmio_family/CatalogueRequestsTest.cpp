// Every family-7 sensor of the built-in catalogue through the host's read and
// write hooks after init: each served or refused as its kind says, inside a
// window hold, with the detector's conversion applied.
#include <gtest/gtest.h>

#include "HwmKinds.h"
#include "MmioFixture.h"
#include "sensors/HwmCatalogueData.h"

namespace hwmtest {
namespace {

using CatalogueRequestsTest = MmioFamilyTest;

// The expected status comes from the kind table, so a kind whose access flags change needs no edit
// in the test.
bool Readable(UINT8 kind) { return HwmFindKind(kind)->Readable != 0; }

bool Writable(UINT8 kind) { return HwmFindKind(kind)->Writable != 0; }

TEST_F(CatalogueRequestsTest, EveryFamily7SensorIsServedThroughTheHooks) {
  ASSERT_EQ(Platform().init().status, 0u);
  int sensors = 0;
  for (size_t position = 0; position < HWM_CATALOGUE_SIZE; position++) {
    const HWM_CATALOGUE_INDEX &pair = mHwmCatalogueIndex[position];
    // Only the first variant of an entry is looked at, both for the family and for the kind.
    const HWM_SENSOR_VARIANT &variant = *pair.Entry->VariantList[0];
    if (HWM_ATTR_FAMILY(variant.Attributes) != HWM_FAMILY_MMIO_WINDOW) {
      continue;
    }
    sensors++;
    UINT8 kind = HWM_ATTR_KIND(variant.Attributes);
    SCOPED_TRACE(testing::Message() << "id " << pair.SensorId << " kind " << int(kind));
    hwmsim::StepResult read = Platform().read(pair.SensorId);
    // 0x80000003 is the 32-bit form of EFI_UNSUPPORTED: the error bit plus code 3.
    EXPECT_EQ(read.status, Readable(kind) ? 0u : 0x80000003u);
    hwmsim::StepResult write = Platform().write(pair.SensorId, 1);
    EXPECT_EQ(write.status, Writable(kind) ? 0u : 0x80000003u);
    // Refused requests are checked as well: they too must take the window first and give it back
    // last.
    for (const hwmsim::StepResult *step : {&read, &write}) {
      Lines violations = hwmsim::violation_lines(step->trace);
      EXPECT_TRUE(violations.empty()) << Joined(violations);
      Lines lines = hwmsim::trace_lines(step->trace);
      // Stops the test before front() and back() could be called on an empty trace.
      ASSERT_GE(lines.size(), 2u);
      EXPECT_EQ(lines.front(), HandshakeRequest(0x01).front()) << "acquire first";
      EXPECT_EQ(lines.back(), SioExit().back()) << "release last";
    }
  }
  // The total, 79, is spelled out as a sum and keeps the loop from passing because it matched too
  // few sensors.
  EXPECT_EQ(sensors, 7 + 6 + 5 + 50 + 5 + 6);
}

// One sensor with its register contents, written as Poke takes them, and the value and scale its
// read must deliver.
struct ValueCase {
  const char *name;
  INT32 id;
  const char *board;
  UINT64 value;
  UINT32 scale;
};

// GoogleTest finds this by its name and argument type, and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const ValueCase &c, std::ostream *os) { *os << c.name; }

class CatalogueValueTest : public MmioFamilyTest,
                           public ::testing::WithParamInterface<ValueCase> {};

TEST_P(CatalogueValueTest, ReadsTheConvertedValueIntoTheRequest) {
  const ValueCase &c = GetParam();
  // The init has to come before the pokes, because its start-up programming writes some of the
  // same registers: it stores 0x00 in 0x060, where the Id75 case needs 0x11.
  ASSERT_EQ(Platform().init().status, 0u);
  Poke(c.board);
  // No case expects 0x1234 or a scale of 5, so a request left unfilled cannot pass.
  hwmsim::StepResult read = Platform().read(c.id, 0x1234, 5);
  EXPECT_EQ(read.status, 0u);
  EXPECT_EQ(read.value, c.value);
  EXPECT_EQ(read.scale, c.scale);
}

// 0x80 and 0xE4 give the 10-bit count 0x200 (channel 0) or 0x203 (channel 3).
INSTANTIATE_TEST_SUITE_P(
    Sensors, CatalogueValueTest,
    ::testing::Values(
        ValueCase{"Id0VoltageTimes3", 0, "020=80 22d=e4", 51200 * 3, 100000},
        ValueCase{"Id3VoltageRatio2500", 3, "023=80 22d=e4", 51500 * 2500 / 1000 * 3, 100000},
        ValueCase{"Id2VoltageRatio16490", 2, "021=80 22d=00", 51200ull * 16490 / 10000 * 3, 100000},
        ValueCase{"Id156Temperature", 156, "02e=3c", 600, 10},
        ValueCase{"Id28FanSpeed", 28, "083=02 082=00", 1350000 / 1024, 1},
        ValueCase{"Id75FanControl", 75, "060=11 061=22 062=33 063=44 064=55 21c=5d 065=e7 015=fa",
                  0x0F0702AD44332211ULL, 1}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hwmtest
