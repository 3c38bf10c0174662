// The family's initialisation: the whole trace of the programming from its
// five tables, the short path of a context already initialised, and the
// window it leaves held until the first request ends.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "MmioFixture.h"
#include "mmio_family/HwmMmioFamily.h"

namespace hwmtest {
namespace {

using hwmsim::Board;

class InitTest : public MmioFamilyTest {
 protected:
  hwmsim::Trace Init(EFI_STATUS *status) {
    return Platform().capture([&] { *status = mHwmMmioFamilyOps.Init(&Context()); });
  }

  bool WindowHeld() {
    return (Platform().peek(Board::Space::handshake, 0x29).value & 0x01) == 0 &&
           (Platform().peek(Board::Space::sio, 0xF3, 4).value & 0x02) == 0;
  }
};

constexpr uint16_t kWordLowRegisters[] = {0x21C, 0x22C, 0x23C, 0x24C, 0x25C, 0x26C};

// The start-up programming as the monitor's documentation lists it, in the
// order it is done: "04=ff" reads window offset 0x004 and writes it with 0xff,
// "21c&f0|0d" reads 0x21c and writes it back ANDed with 0xf0 and ORed with
// 0x0d; after the read-modify-writes, "!b2=83" writes 0x83 without reading.
constexpr const char *kStartup =
    // page 0
    "004=ff 005=ff 006=00 007=00 008=00 009=80 00a=20 00b=00 00c=00 010=ff 011=ff 012=ff "
    "013=07 014=c7 01b=ff 01c=ff 01d=ff 030=ff 031=00 032=ff 033=00 034=ff 035=00 036=ff "
    "037=00 038=ff 039=00 03a=ff 03b=00 03c=ff 03d=00 03e=ff 03f=00 040=7f 041=7f 042=7f "
    "043=7f 044=7f 045=7f 050=ff 051=38 052=7f 053=7f 054=7f 055=40 05c=80 056=00 057=00 "
    "059=00 05c=60 05d=00 05e=00 05f=00 060=00 061=14 062=41 063=80 064=1c 065=03 066=00 "
    "068=00 069=14 06a=41 06b=80 06c=1c 06d=03 06e=00 06f=ff 070=00 071=14 072=41 073=80 "
    "074=1c 075=03 076=00 084=ff 085=ff 086=ff 087=ff 098=40 099=97 09c=40 09e=c0 000=19 "
    // page 2
    "280=7f 281=00 282=7f 283=00 27a=18 27b=18 21c&f0|0d 22c&f0|0d 23c&f0|0d 24c&f0|0d "
    "25c&f0|0d 26c&f0|0d "
    // page 3
    "37c=dd 37d=dd 38c=dd 38d=dd 39c=dd 39d=dd "
    // page 0 again
    "006=18 007=20 008=ff 009=98 077=2e 078=00 079=14 07a=41 07b=80 07c=1c 07d=03 07e=00 "
    "0a0=00 0a1=14 0a2=41 0a3=80 0a4=1c 0a5=03 0a6=00 0b4=7f 0b5=00 0b6=7f 0b7=00 0b8=7f "
    "0b9=00 "
    // the pairs
    "!0b2=83 !096=10 !095=01 !0b3=75 !097=10 !095=10";

// The window lines of kStartup on a window whose offsets hold `contents`
// (the others 0), each read showing what the writes before it left.
Lines StartupTrace(std::map<uint16_t, uint8_t> contents) {
  std::istringstream steps(kStartup);
  Lines lines;
  std::string step;
  while (steps >> step) {
    const bool written_only = step[0] == '!';
    const std::string entry = written_only ? step.substr(1) : step;
    const uint16_t offset = static_cast<uint16_t>(std::stoul(entry.substr(0, 3), nullptr, 16));
    uint8_t and_mask = 0x00;
    uint8_t or_value = 0;
    if (entry[3] == '&') {
      and_mask = static_cast<uint8_t>(std::stoul(entry.substr(4, 2), nullptr, 16));
      or_value = static_cast<uint8_t>(std::stoul(entry.substr(7, 2), nullptr, 16));
    } else {
      or_value = static_cast<uint8_t>(std::stoul(entry.substr(4, 2), nullptr, 16));
    }
    uint8_t &cell = contents[offset];
    if (!written_only) {
      lines.push_back(Rd(offset, cell));
    }
    cell = static_cast<uint8_t>((cell & and_mask) | or_value);
    lines.push_back(Wr(offset, cell));
  }
  return lines;
}

// Where two traces part, for a message shorter than the whole lists.
std::string FirstDifference(const Lines &actual, const Lines &expected) {
  size_t line = 0;
  while (line < actual.size() && line < expected.size() && actual[line] == expected[line]) {
    line++;
  }
  auto at = [line](const Lines &lines) { return line < lines.size() ? lines[line] : "(end)"; };
  return "line " + std::to_string(line) + ": " + at(actual) + ", expected " + at(expected);
}

TEST_F(InitTest, FullInitProgramsTheStartupTablesInOrderAndLeavesTheWindowHeld) {
  Poke("05c=ff 21c=a7 22c=b0 23c=cf 24c=1d 25c=e2 26c=53");
  Context().DeviceFlags = 0x1;
  EFI_STATUS status = EFI_UNSUPPORTED;
  hwmsim::Trace trace = Init(&status);
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_TRUE(hwmsim::violation_lines(trace).empty()) << Joined(hwmsim::violation_lines(trace));

  const Lines expected = StartupTrace({{0x05C, 0xFF},
                                       {0x21C, 0xA7},
                                       {0x22C, 0xB0},
                                       {0x23C, 0xCF},
                                       {0x24C, 0x1D},
                                       {0x25C, 0xE2},
                                       {0x26C, 0x53}});
  ASSERT_EQ(expected.size(), 127u * 2 + 6);
  const Lines lines = WithoutTiming(hwmsim::trace_lines(trace));
  const Lines whole = Concat({ReleasedAcquire(), expected});
  EXPECT_EQ(lines, whole) << FirstDifference(lines, whole);

  // The masked rows keep the high nibble each register held.
  const uint8_t high_nibbles[] = {0xA0, 0xB0, 0xC0, 0x10, 0xE0, 0x50};
  for (size_t group = 0; group < 6; group++) {
    EXPECT_EQ(Peek(kWordLowRegisters[group]), high_nibbles[group] | 0x0D) << group;
  }
  EXPECT_EQ(Peek(0x05C), 0x60);
  EXPECT_EQ(Context().DeviceFlags, 0x1u | HWM_DEVICE_MMIO_INITIALISED);
  EXPECT_TRUE(WindowHeld());
}

TEST_F(InitTest, InitialisedContextGetsOnlyThePairsAndKeepsItsFlags) {
  Context().DeviceFlags = 0x100 | HWM_DEVICE_MMIO_INITIALISED;
  EFI_STATUS status = EFI_UNSUPPORTED;
  hwmsim::Trace trace = Init(&status);
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(WithoutTiming(hwmsim::trace_lines(trace)),
            Concat({ReleasedAcquire(), Expand("w0b2:83 w096:10 w095:01 w0b3:75 w097:10 w095:10")}));
  EXPECT_TRUE(hwmsim::violation_lines(trace).empty()) << Joined(hwmsim::violation_lines(trace));
  EXPECT_EQ(Context().DeviceFlags, 0x100u | HWM_DEVICE_MMIO_INITIALISED);
  EXPECT_TRUE(WindowHeld());
}

// The hold of the init lasts until the first request, whose acquire runs in
// full again and whose release gives the window back.
TEST_F(InitTest, FirstRequestAfterInitAcquiresAgainAndReleases) {
  ASSERT_EQ(Platform().init().status, 0u);
  EXPECT_TRUE(WindowHeld());
  Poke("029=2d");
  hwmsim::StepResult read = Platform().read(19);
  ASSERT_EQ(read.status, 0u);
  EXPECT_EQ(read.value, 450u);
  EXPECT_EQ(read.scale, 10u);
  EXPECT_EQ(WithoutTiming(hwmsim::trace_lines(read.trace)),
            Concat({AcquireLines(0x02, 0, 0x00), {Rd(0x029, 0x2D)}, ReleasedRelease()}));
  EXPECT_TRUE(hwmsim::violation_lines(read.trace).empty())
      << Joined(hwmsim::violation_lines(read.trace));
  EXPECT_FALSE(WindowHeld());
}

}  // namespace
}  // namespace hwmtest
