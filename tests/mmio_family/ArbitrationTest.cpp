// The window handshake and the one-time Super I/O setup as whole traces,
// timing lines included: grant at once, after k polls and never.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>

#include "Format.h"
#include "MmioFixture.h"
#include "hw/HwmSuperIo.h"
#include "mmio_family/HwmMmioFamily.h"
#include "mmio_family/HwmMmioRegisters.h"

namespace hwmtest {
namespace {

using hwmsim::Board;
using hwmsim::hex;

// CPUID leaf 0x15 in the order eax, ebx, ecx, edx: the TSC runs at ebx / eax = 188 / 2 = 94 times
// the crystal clock. With ecx 0 the crystal rate is not reported; 2.256 GHz follows from 24 MHz.
constexpr std::array<uint32_t, 4> kCpuid2256MHz = {2, 188, 0, 0};
// A denominator of 0 means that the leaf gives no ratio.
constexpr std::array<uint32_t, 4> kCpuidNoRatio = {0, 188, 0, 0};

class ArbitrationTest : public MmioFamilyTest {
 protected:
  // Boots a blank board whose window owner turns ready after the given number of unready polls, or
  // never for nullopt. The TSC step and CPUID values are also kept in the fixture, because Wait
  // builds its expected lines from them; call this before the first Wait.
  void BootWith(std::optional<uint32_t> ready_after_polls, uint64_t tsc_step = 16384,
                std::array<uint32_t, 4> cpuid15 = kCpuid2256MHz) {
    hwmsim::BoardProfile profile = hwmsim::blank_profile();
    profile.handshake.ready_after_polls = ready_after_polls;
    profile.cpu.cpuid15 = cpuid15;
    profile.cpu.tsc_step = tsc_step;
    tsc_step_ = tsc_step;
    cpuid15_ = cpuid15;
    Boot(profile);
  }

  hwmsim::Trace Arbitrate(BOOLEAN acquire) {
    return Platform().capture([acquire] { MmioWindowArbitrate(acquire); });
  }

  // One wait: its CPUID, then `reads` TSC reads continuing the count of all
  // reads made so far.
  Lines Wait(int reads) {
    Lines lines = {"cpuid 0x00000015 " + hex(cpuid15_[0], 8) + " " + hex(cpuid15_[1], 8) + " " +
                   hex(cpuid15_[2], 8) + " " + hex(cpuid15_[3], 8)};
    for (int read = 0; read < reads; read++) {
      // Read n of the test is expected to return n times the step, counted from 0. The counter
      // outlives the call, so a second wait starts where the first stopped instead of at 0 again.
      lines.push_back("rdtsc " + hex(tsc_reads_++ * tsc_step_, 16));
    }
    return lines;
  }

  uint8_t Handshake() {
    return Platform().peek(Board::Space::handshake, HWM_HANDSHAKE_REGISTER).value;
  }
  uint8_t RegisterF3() {
    // Register 0xF3 is banked, so the logical device has to be named along with it.
    return Platform().peek(Board::Space::sio, HWM_SIO_REG_F3, HWM_SIO_LDN_WINDOW).value;
  }

 private:
  uint64_t tsc_step_ = 0;
  uint64_t tsc_reads_ = 0;
  std::array<uint32_t, 4> cpuid15_{};
};

// 45,120 ticks at 2.256 GHz: the start read and three more at step 16384.
TEST_F(ArbitrationTest, ReadyAtOnceWaitsOncePollsOnceThenClearsF3) {
  BootWith(0);
  hwmsim::Trace trace = Arbitrate(TRUE);
  EXPECT_EQ(hwmsim::trace_lines(trace),
            Concat({HandshakeRequest(0x01), Wait(4), HandshakePoll(0x02), HoldF3(0x02)}));
  EXPECT_TRUE(hwmsim::violation_lines(trace).empty()) << Joined(hwmsim::violation_lines(trace));
  // The poll saw 0x02, yet the stored register is 0x00: the ready bit shows in port reads and not
  // in what peek returns.
  EXPECT_EQ(Handshake(), 0x00);
  EXPECT_EQ(RegisterF3(), 0x00);
}

// Every poll computes its wait afresh: one CPUID before each.
TEST_F(ArbitrationTest, ReadyAfterThreePollsWaitsBeforeEachOfFourPolls) {
  // One step of 50,000 ticks already exceeds the 45,120 of a wait, so each wait is just its start
  // read and one more.
  BootWith(3, 50000);
  hwmsim::Trace trace = Arbitrate(TRUE);
  Lines expected = HandshakeRequest(0x01);
  for (int poll = 0; poll < 4; poll++) {
    Append(expected, Wait(2));
    Append(expected, HandshakePoll(poll < 3 ? 0x00 : 0x02));
  }
  EXPECT_EQ(hwmsim::trace_lines(trace), Concat({expected, HoldF3(0x02)}));
}

// A time-out is not an error to the caller: the F3 lines follow the last poll just as they do
// after a ready one.
TEST_F(ArbitrationTest, NeverReadyPollsExactly1200TimesAndGoesOnUnreported) {
  BootWith(std::nullopt, 50000);
  hwmsim::Trace trace = Arbitrate(TRUE);
  Lines expected = HandshakeRequest(0x01);
  for (int poll = 0; poll < HWM_ARBITRATION_POLLS; poll++) {
    Append(expected, Wait(2));
    Append(expected, HandshakePoll(0x00));
  }
  Lines lines = hwmsim::trace_lines(trace);
  EXPECT_EQ(lines, Concat({expected, HoldF3(0x02)}));
  // The literal pins the number of polls, which the loop above takes from the constant. The
  // request's own read returns 0x01, so it is not counted among the 0x00 reads.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), In(HWM_HANDSHAKE_DATA, 0x00)), 1200);

  // The release after a time-out still gives back both halves of the hold.
  hwmsim::Trace release = Arbitrate(FALSE);
  // The handshake reads 0x00 here, not 0x02 as in a release after a granted acquire, since the
  // ready bit never came up.
  EXPECT_EQ(hwmsim::trace_lines(release), ReleaseLines(0x00, 0x00));
  EXPECT_EQ(Handshake(), 0x01);
  EXPECT_EQ(RegisterF3(), 0x02);
}

// No TSC ratio: a tick count of 0, so each wait ends at its first later read.
TEST_F(ArbitrationTest, NoTscRatioMakesEveryWaitEndAtOnce) {
  // At this step a normal wait takes four reads; with a tick count of 0 the second read already
  // ends it.
  BootWith(2, 16384, kCpuidNoRatio);
  hwmsim::Trace trace = Arbitrate(TRUE);
  Lines expected = HandshakeRequest(0x01);
  for (int poll = 0; poll < 3; poll++) {
    Append(expected, Wait(2));
    Append(expected, HandshakePoll(poll < 2 ? 0x00 : 0x02));
  }
  EXPECT_EQ(hwmsim::trace_lines(trace), Concat({expected, HoldF3(0x02)}));
}

// The release undoes the acquire in reverse order: F3 first, then the request bit, with the
// configuration mode left only after both.
TEST_F(ArbitrationTest, ReleaseSetsF3BitOneThenRequestBitInsideConfigurationMode) {
  BootWith(0);
  Arbitrate(TRUE);
  hwmsim::Trace trace = Arbitrate(FALSE);
  EXPECT_EQ(hwmsim::trace_lines(trace), ReleaseLines(0x00, 0x02));
  EXPECT_TRUE(hwmsim::violation_lines(trace).empty()) << Joined(hwmsim::violation_lines(trace));
  // The release writes 0x02 | 0x01 = 0x03, but only the request bit is stored.
  EXPECT_EQ(Handshake(), 0x01);
  EXPECT_EQ(RegisterF3(), 0x02);
}

// Only the request bit of the handshake register and bit 1 of register 0xF3
// change; their other bits go back as read.
TEST_F(ArbitrationTest, OtherHandshakeAndF3BitsGoBackAsRead) {
  BootWith(std::nullopt);
  // These pokes must follow BootWith, which replaces the whole platform. 0xA5 has the request bit
  // set and the ready bit clear; 0xFF in F3 shows that bit 1 alone is dropped.
  Platform().poke(Board::Space::handshake, HWM_HANDSHAKE_REGISTER, 0xA5);
  Platform().poke(Board::Space::sio, HWM_SIO_REG_F3, 0xFF, HWM_SIO_LDN_WINDOW);
  hwmsim::Trace acquire = Arbitrate(TRUE);
  // The request turns 0xA5 into 0xA4, each of the 1200 polls reads 0xA4 back, and F3 goes from
  // 0xFF to 0xFD.
  EXPECT_EQ(WithoutTiming(hwmsim::trace_lines(acquire)), AcquireLines(0xA5, 1200, 0xFF, false));
  EXPECT_EQ(Handshake(), 0xA4);
  EXPECT_EQ(RegisterF3(), 0xFD);
  hwmsim::Trace release = Arbitrate(FALSE);
  EXPECT_EQ(hwmsim::trace_lines(release), ReleaseLines(0xFD, 0xA4));
  EXPECT_EQ(Handshake(), 0xA5);
  EXPECT_EQ(RegisterF3(), 0xFF);
}

// Nothing remembers a hold: a second acquire requests and polls again.
TEST_F(ArbitrationTest, TwoAcquiresInARowEachRequestAndPoll) {
  BootWith(0, 50000);
  hwmsim::Trace first = Arbitrate(TRUE);
  hwmsim::Trace second = Arbitrate(TRUE);
  EXPECT_EQ(WithoutTiming(hwmsim::trace_lines(first)), AcquireLines(0x01, 0, 0x02));
  // The second request finds its bit already clear and the ready bit up, hence 0x02, and F3
  // already 0x00. Both registers are still written again.
  EXPECT_EQ(WithoutTiming(hwmsim::trace_lines(second)), AcquireLines(0x02, 0, 0x00));
}

class SioConfigureOnceTest : public MmioFamilyTest {
 protected:
  hwmsim::Trace Configure() {
    // The status is checked inside the capture, so a call that skips the setup must report success
    // too.
    return Platform().capture([] { EXPECT_EQ(SioConfigureOnce(), EFI_SUCCESS); });
  }
};

TEST_F(SioConfigureOnceTest, SetsUpLogicalDevice7OncePerLoad) {
  Platform().poke(Board::Space::sio, HWM_SIO_SETUP_REG_25, 0x41);
  Platform().poke(Board::Space::sio, HWM_SIO_SETUP_REG_C0, 0xFF, HWM_SIO_LDN_SETUP);
  // The same register number in the other logical device acts as a marker: it would change if the
  // setup wrote with the wrong device selected.
  Platform().poke(Board::Space::sio, HWM_SIO_SETUP_REG_C0, 0x5A, HWM_SIO_LDN_WINDOW);
  hwmsim::Trace first = Configure();
  EXPECT_EQ(hwmsim::trace_lines(first), SioSetupLines(0x41, 0xFF));
  EXPECT_TRUE(hwmsim::violation_lines(first).empty()) << Joined(hwmsim::violation_lines(first));
  // 0x41 | 0x20 = 0x61, and below 0xFF & 0xDF = 0xDF: one bit set, one cleared, the rest kept.
  EXPECT_EQ(Platform().peek(Board::Space::sio, HWM_SIO_SETUP_REG_25).value, 0x61u);
  EXPECT_EQ(Platform().peek(Board::Space::sio, HWM_SIO_SETUP_REG_C0, HWM_SIO_LDN_SETUP).value,
            0xDFu);
  EXPECT_EQ(Platform().peek(Board::Space::sio, HWM_SIO_SETUP_REG_F6, HWM_SIO_LDN_SETUP).value,
            0x0Du);
  EXPECT_EQ(Platform().peek(Board::Space::sio, HWM_SIO_SETUP_REG_C0, HWM_SIO_LDN_WINDOW).value,
            0x5Au);
  EXPECT_EQ(mHwmSioConfigured, 1);

  // The flag alone decides: once it is 1, a call touches no port at all.
  EXPECT_TRUE(hwmsim::trace_lines(Configure()).empty());
  EXPECT_EQ(mHwmSioConfigured, 1);

  ASSERT_EQ(Platform().load().status, 0u);
  // A fresh load starts with the flag clear, so the setup runs again. The board keeps its
  // registers across the load, which is why the reads now show 0x61 and 0xDF.
  EXPECT_EQ(hwmsim::trace_lines(Configure()), SioSetupLines(0x61, 0xDF));
}

}  // namespace
}  // namespace hwmtest
