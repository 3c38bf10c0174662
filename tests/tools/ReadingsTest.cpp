// Readings in their units and the fields of a fan-control block.
#include <gtest/gtest.h>

#include "Readings.h"

namespace hwmsim {
namespace {

struct DecimalCase {
  uint64_t value;
  uint32_t scale;
  int decimals;
  const char *text;
};

// The cases lie on both sides of a rounding edge: 0.99949 stays 0.999, while 0.9995 goes up and
// carries through to 1.000. The largest values rule out shortcuts: UINT64_MAX times 1000 does not
// fit in 64 bits, and a double cannot hold all its digits. UINT64_MAX / UINT32_MAX is exactly 2^32
// + 1.
TEST(ReadingsTest, ScaledDecimalRoundsHalfUp) {
  const DecimalCase cases[] = {
      {104500, 100000, 3, "1.045"},
      {1204200, 100000, 3, "12.042"},
      {99949, 100000, 3, "0.999"},
      {99950, 100000, 3, "1.000"},
      {0, 100000, 3, "0.000"},
      {380, 10, 1, "38.0"},
      {5, 10, 0, "1"},
      {4, 10, 0, "0"},
      {1198, 1, 0, "1198"},
      {UINT64_MAX, 1, 0, "18446744073709551615"},
      {UINT64_MAX, 100000, 3, "184467440737095.516"},
      {UINT64_MAX, UINT32_MAX, 3, "4294967297.000"},
  };
  for (const DecimalCase &c : cases) {
    EXPECT_EQ(scaled_decimal(c.value, c.scale, c.decimals), c.text) << c.value << " / " << c.scale;
  }
}

TEST(ReadingsTest, FanControlWordKeepsElevenBitsAndTheFlagIsBit15) {
  // Bytes count from the low end, so 0x11 is byte 0. Bits 32 to 47 are 0xFFFF here: the low eleven
  // give the word 0x7FF and the top one gives the flag.
  FanControlBlock block = decode_fan_control(0x0201FFFF'44332211ULL);
  EXPECT_EQ(block.byte0, 0x11);
  EXPECT_EQ(block.byte1, 0x22);
  EXPECT_EQ(block.byte2, 0x33);
  EXPECT_EQ(block.byte3, 0x44);
  EXPECT_EQ(block.word, 0x7FF);
  EXPECT_TRUE(block.flag);
  EXPECT_EQ(block.byte6, 0x01);
  EXPECT_EQ(block.byte7, 0x02);
  // 0x7800 sets just bits 11 to 14 of the word, which must show up neither in the word nor in the
  // flag.
  FanControlBlock bits_11_to_14 = decode_fan_control(0x00007800'00000000ULL);
  EXPECT_EQ(bits_11_to_14.word, 0);
  EXPECT_FALSE(bits_11_to_14.flag);
}

// The value 5 sets bits 0 and 2, shown as status and low. A scale of 0 is normal for this kind, as
// its value is a set of bits and is not divided.
TEST(ReadingsTest, LimitStatusShowsItsBits) {
  CatalogueSensor alarm;
  alarm.kind = HWM_KIND_LIMIT_STATUS;
  alarm.channel = 2;
  StepResult result;
  result.status = 0;
  result.value = 5;
  result.scale = 0;
  EXPECT_EQ(sensor_line(7, &alarm, &result),
            "    7  alarm2    alarms 0x05 status,low              5 / 0");
  result.value = 0;
  EXPECT_EQ(sensor_line(7, &alarm, &result),
            "    7  alarm2    alarms 0x00 ok                      0 / 0");
  // The result still holds the value 0 set above, so all three flags are false. The ordered JSON
  // type keeps keys in insertion order, which lets the dump be compared as text.
  nlohmann::ordered_json json = sensor_json(7, &alarm, &result);
  EXPECT_EQ(json["alarms"].dump(), R"({"status":false,"high":false,"low":false})");
}

// What a reading shows follows the kind, not the scale: a scale-0 reading of
// a kind the kind table does not know, or of a measurement, is shown raw and
// never as limit bits; a kind's unit comes with it.
TEST(ReadingsTest, TheKindDecidesHowAReadingShows) {
  struct ShowCase {
    unsigned kind;
    uint64_t value;
    uint32_t scale;
    const char *line;
    const char *json;
  };
  // The voltage with scale 0 loses its reading and unit in both forms, since there is nothing to
  // divide by. Kind 9 gets a label and a name made from its number.
  const ShowCase cases[] = {
      {HWM_KIND_TEMPERATURE, 455, 10, "    7  temp2          45.5 °C        455 / 10",
       R"({"id":7,"label":"temp2","family":0,"kind":"temperature","channel":2,"access":"read",)"
       R"("status":"EFI_SUCCESS","value":455,"scale":10,"reading":45.5,"unit":"°C"})"},
      {HWM_KIND_VOLTAGE, 5, 0, "    7  in2                             5 / 0",
       R"({"id":7,"label":"in2","family":0,"kind":"voltage","channel":2,"access":"read",)"
       R"("status":"EFI_SUCCESS","value":5,"scale":0})"},
      {9, 0, 0, "    7  kind9_2                         0 / 0",
       R"({"id":7,"label":"kind9_2","family":0,"kind":"kind 9","channel":2,"access":"read",)"
       R"("status":"EFI_SUCCESS","value":0,"scale":0})"},
  };
  for (const ShowCase &c : cases) {
    // Only kind and channel are set; the family 0 and the access "read" in the expected JSON are
    // what an otherwise untouched sensor gives.
    CatalogueSensor sensor;
    sensor.kind = c.kind;
    sensor.channel = 2;
    StepResult result;
    result.status = 0;
    result.value = c.value;
    result.scale = c.scale;
    EXPECT_EQ(sensor_line(7, &sensor, &result), c.line) << c.kind;
    EXPECT_EQ(sensor_json(7, &sensor, &result).dump(), c.json) << c.kind;
  }
}

}  // namespace
}  // namespace hwmsim
