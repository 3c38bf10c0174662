// Board profiles written and read back: the text of a profile parses as that
// very profile, compared whole, so a field the writer forgets fails here.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "Json.h"
#include "Profile.h"

namespace hwmsim {
namespace {

// The second argument pair tells the reader where it is for its error messages: the source name
// and an empty path, meaning the top of the document.
BoardProfile parsed(const std::string &text) {
  return read_profile(parse_strict_json(text, "written"), {"written", ""});
}

TEST(ProfileTest, BasesReadBackAsThemselves) {
  EXPECT_TRUE(parsed(write_profile(blank_profile())) == blank_profile());
  EXPECT_TRUE(parsed(write_profile(default_profile())) == default_profile());
  // Guards the two checks above: an equality that accepted everything would pass them but fail
  // here.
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
  // The unset state needs a written form of its own. The second round trip below covers the other
  // case, a number at its upper limit.
  profile.handshake.ready_after_polls = std::nullopt;
  profile.sio.global[0x25] = 0x20;
  profile.sio.ldn[4][0xF3] = 0x00;
  profile.sio.ldn[7][0x30] = 0x01;
  profile.sio.ldn[255][0xFF] = 0x0D;
  // These values catch a narrowing on the way through the text: INT64_MAX has no exact double, and
  // 1ULL << 32 would become 0 in 32 bits.
  profile.cpu = {{3, 2, 10, 0xFFFFFFFF}, INT64_MAX, 1ULL << 32};
  profile.host = {1, 0x80000007, 0x80000063, 0x7FFFFFFF};
  EXPECT_TRUE(parsed(write_profile(profile)) == profile);
  profile.handshake.ready_after_polls = INT32_MAX;
  EXPECT_TRUE(parsed(write_profile(profile)) == profile);
}

TEST(ProfileTest, QemuBaseSurvivesTheRoundTrip) {
  EXPECT_TRUE(parsed(write_profile(qemu_profile())) == qemu_profile());
  BoardProfile profile = qemu_profile();
  profile.qemu->cpu = "qemu32,level=0x16";
  // Has to change along with the model. The writer leaves cpuid15 out for this base and the reader
  // derives it from the model, which answers four zeros here, so other values would not survive
  // the round trip.
  profile.cpu.cpuid15 = {0, 0, 0, 0};
  profile.qemu->windows_memory = true;
  // Covers both ends of the port range, and entries whose value is 0, which must be kept as
  // entries and not dropped as if absent.
  profile.qemu->port_reads = {{0x0000, 0x00}, {0x0B19, 0x00}, {0xFFFF, 0x7F}};
  profile.mmio[0xFFFF] = 0x01;
  profile.port_window[0x0950] = 0x31;
  profile.cpu.tsc_step = 1;
  EXPECT_TRUE(parsed(write_profile(profile)) == profile);
  // Naming the model alone is enough: the four zeros come from it, not from the text.
  EXPECT_TRUE(parsed(R"({"base": "qemu", "qemu": {"cpu": "qemu32,level=0x16"}})").cpu.cpuid15 ==
              (std::array<uint32_t, 4>{0, 0, 0, 0}));
}

// The printed qemu board names the CPU model only, so that editing the model
// changes CPUID too; a cpuid15 that agrees with the model is still read.
TEST(ProfileTest, QemuBaseTakesCpuid15FromTheModel) {
  BoardProfile profile = qemu_profile();
  profile.qemu->cpu = "qemu32,level=0x16";
  profile.cpu.cpuid15 = {0, 0, 0, 0};
  std::string text = write_profile(profile);
  EXPECT_EQ(text.find("cpuid15"), std::string::npos) << text;
  EXPECT_TRUE(parsed(R"({"base": "qemu", "qemu": {"cpu": "qemu32,level=0x16"},
                         "cpu": {"cpuid15": [0, 0, 0, 0]}})") == profile);
  // The blank base has no CPU model to derive the leaf from, so there the writer must spell it
  // out, in decimal.
  EXPECT_NE(write_profile(blank_profile()).find("\"cpuid15\": [2, 188, 0, 0]"), std::string::npos);
}

TEST(ProfileTest, QemuBaseRefusesWhatTheMachineLacks) {
  // Each pair holds a profile text and a fragment its error message must contain. In the duplicate
  // case, 0xb19 is 11 * 256 + 25 = 2841, so two different JSON keys name one register and the
  // reader has to compare them as numbers.
  const std::pair<const char *, const char *> cases[] = {
      {R"({"base": "qemu", "port_monitor": {}})", "port_monitor: is not part of the \"qemu\" base"},
      {R"({"base": "qemu", "handshake": {}})", "handshake: is not part of"},
      {R"({"base": "qemu", "sio": {}})", "sio: is not part of"},
      {R"({"base": "qemu", "host": {}})", "host: is not part of"},
      {R"({"base": "blank", "qemu": {}})", "qemu: belongs to the \"qemu\" base only"},
      {R"({"base": "qemu", "qemu": {"cpu": "max"}})", "\"max\" is not a known CPU model"},
      {R"({"base": "qemu", "qemu": {"windows": "rom"}})", "neither \"unassigned\" nor"},
      {R"({"base": "qemu", "qemu": {"port_reads": {"0x10000": 0}}})", "out of range"},
      {R"({"base": "qemu", "qemu": {"port_reads": {"0xb19": 256}}})", "out of range"},
      {R"({"base": "qemu", "qemu": {"port_reads": {"0xb19": 0, "2841": 1}}})", "same register"},
      {R"({"base": "qemu", "qemu": {"trace": true}})", "unknown key \"trace\""},
      {R"({"base": "qemu", "cpu": {"cpuid15": [2, 188, 0, 0]}})",
       "cpu.cpuid15: is not what the CPU model \"qemu32\" answers"},
      {R"({"base": "qemu", "qemu": {"cpu": "qemu32,level=0x16"},
          "cpu": {"cpuid15": [289, 29360191, 63, 1]}})",
       "cpu.cpuid15: is not what the CPU model \"qemu32,level=0x16\" answers"},
  };
  for (const auto &[text, message] : cases) {
    try {
      parsed(text);
      // Reached only if nothing was thrown. The failure is not fatal, so the remaining cases still
      // run.
      ADD_FAILURE() << text << " was accepted";
    } catch (const InputError &error) {
      // Searching for a fragment leaves the rest of the wording free to change. An exception of
      // another type is not caught here and ends the whole test.
      EXPECT_NE(std::string(error.what()).find(message), std::string::npos)
          << text << ": " << error.what();
    }
  }
}

// Equality sees each field: a profile differing in one place only is unequal.
TEST(ProfileTest, EqualityComparesEveryField) {
  const BoardProfile blank = blank_profile();
  // Applies one change to a fresh copy of the blank profile, so the cases stay independent of each
  // other. A change must move its field away from the blank value, or the case would fail however
  // good the equality is.
  auto differs = [&](auto change) {
    BoardProfile other = blank;
    change(other);
    // Written as a negated == so that the operator under test is the one that runs.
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
  // Nothing inside the new part is set: its mere presence must make the profiles unequal.
  EXPECT_TRUE(differs([](BoardProfile &p) { p.qemu.emplace(); }));
}

}  // namespace
}  // namespace hwmsim
