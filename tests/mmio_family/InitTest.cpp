// The family's initialisation: the full programming from its five tables,
// the short path of a context already initialised, and the window it leaves
// held until the first request ends.
#include <gtest/gtest.h>

#include "MmioFixture.h"
#include "mmio_family/HwmMmioFamily.h"
#include "sensors/HwmDispatch.h"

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

TEST_F(InitTest, FullInitReadsEveryTripleThenWritesItAndLeavesTheWindowHeld) {
  Poke("05c=ff 21c=a7 22c=b0 23c=cf 24c=1d 25c=e2 26c=53");
  Context().DeviceFlags = 0x1;
  EFI_STATUS status = EFI_UNSUPPORTED;
  hwmsim::Trace trace = Init(&status);
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_TRUE(hwmsim::violation_lines(trace).empty()) << Joined(hwmsim::violation_lines(trace));

  Lines acquire = ReleasedAcquire();
  Lines lines = WithoutTiming(hwmsim::trace_lines(trace));
  ASSERT_EQ(lines.size(), acquire.size() + 127 * 2 + 6);
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + acquire.size()), acquire);
  Lines window(lines.begin() + acquire.size(), lines.end());
  EXPECT_EQ(WindowOnly(window), window) << "no release or other access after the tables";

  // Each triple reads its register and then writes the same register.
  for (size_t triple = 0; triple < 127; triple++) {
    const std::string &read = window[2 * triple];
    const std::string &written = window[2 * triple + 1];
    ASSERT_EQ(read.substr(0, 4), "rd8 ") << triple;
    ASSERT_EQ(written.substr(0, 4), "wr8 ") << triple;
    EXPECT_EQ(read.substr(4, 10), written.substr(4, 10)) << triple;
  }
  EXPECT_EQ(Lines(window.end() - 6, window.end()),
            Expand("w0b2:83 w096:10 w095:01 w0b3:75 w097:10 w095:10"));

  // 0x05C: the 46th triple of page 0 writes 0x80, the 50th 0x60, whatever it held.
  EXPECT_EQ(window[2 * 45], Rd(0x05C, 0xFF));
  EXPECT_EQ(window[2 * 45 + 1], Wr(0x05C, 0x80));
  EXPECT_EQ(window[2 * 49], Rd(0x05C, 0x80));
  EXPECT_EQ(window[2 * 49 + 1], Wr(0x05C, 0x60));
  EXPECT_EQ(Peek(0x05C), 0x60);
  EXPECT_EQ(Peek(0x095), 0x10);
  const uint8_t high_nibbles[] = {0xA0, 0xB0, 0xC0, 0x10, 0xE0, 0x50};
  for (size_t group = 0; group < 6; group++) {
    EXPECT_EQ(Peek(kWordLowRegisters[group]), high_nibbles[group] | 0x0D) << group;
  }
  EXPECT_EQ(Peek(0x030), 0xFF);
  EXPECT_EQ(Peek(0x031), 0x00);
  EXPECT_EQ(Peek(0x0B4), 0x7F);
  EXPECT_EQ(Peek(0x39D), 0xDD);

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
