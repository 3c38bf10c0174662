// Board profiles written and read back: the text of a profile parses as that
// very profile, compared whole, so a field the writer forgets fails here.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "Json.h"
#include "Profile.h"

namespace hwmsim {
namespace {

BoardProfile parsed(const std::string &text) {
  return read_profile(parse_strict_json(text, "written"), {"written", ""});
}

TEST(ProfileTest, BasesReadBackAsThemselves) {
  EXPECT_TRUE(parsed(write_profile(blank_profile())) == blank_profile());
  EXPECT_TRUE(parsed(write_profile(default_profile())) == default_profile());
  EXPECT_FALSE(default_profile() == blank_profile());
}

// Every field away from the blank board's value, in every space and at the
// edges of the register ranges.
TEST(ProfileTest, EveryFieldSurvivesTheRoundTrip) {
  BoardProfile profile = blank_profile();
  profile.port_monitor[0xFF] = 0x01;
  profile.port_window[0x0000] = 0x80;
  profile.port_window[0xFFFF] = 0xAA;
  profile.mmio[0x22D] = 0xE4;
  profile.handshake.registers[0x29] = 0x00;
  profile.handshake.registers[0xFF] = 0x10;
  profile.handshake.ready_after_polls = std::nullopt;
  profile.sio.global[0x25] = 0x20;
  profile.sio.ldn[4][0xF3] = 0x00;
  profile.sio.ldn[7][0x30] = 0x01;
  profile.sio.ldn[255][0xFF] = 0x0D;
  profile.cpu = {{3, 2, 10, 0xFFFFFFFF}, INT64_MAX, 1ULL << 32};
  profile.host = {1, 0x80000007, 0x80000063, 0x7FFFFFFF};
  EXPECT_TRUE(parsed(write_profile(profile)) == profile);
  profile.handshake.ready_after_polls = INT32_MAX;
  EXPECT_TRUE(parsed(write_profile(profile)) == profile);
}

// Equality sees each field: a profile differing in one place only is unequal.
TEST(ProfileTest, EqualityComparesEveryField) {
  const BoardProfile blank = blank_profile();
  auto differs = [&](auto change) {
    BoardProfile other = blank;
    change(other);
    return !(other == blank);
  };
  EXPECT_TRUE(differs([](BoardProfile &p) { p.port_monitor[0x80] = 1; }));
  EXPECT_TRUE(differs([](BoardProfile &p) { p.port_window[0xFFFF] = 1; }));
  EXPECT_TRUE(differs([](BoardProfile &p) { p.mmio[0] = 1; }));
  EXPECT_TRUE(differs([](BoardProfile &p) { p.handshake.registers[0x28] = 1; }));
  EXPECT_TRUE(differs([](BoardProfile &p) { p.handshake.ready_after_polls = std::nullopt; }));
  EXPECT_TRUE(differs([](BoardProfile &p) { p.sio.global[0x2F] = 1; }));
  EXPECT_TRUE(differs([](BoardProfile &p) { p.sio.ldn[255][0xFF] = 1; }));
  EXPECT_TRUE(differs([](BoardProfile &p) { p.cpu.cpuid15[3] = 1; }));
  EXPECT_TRUE(differs([](BoardProfile &p) { p.cpu.tsc_step = 1; }));
  EXPECT_TRUE(differs([](BoardProfile &p) { p.host.install_ppi = 1; }));
}

}  // namespace
}  // namespace hwmsim
