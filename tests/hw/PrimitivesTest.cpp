// The register and timing primitives, as the accesses they make on the
// simulated board.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Format.h"
#include "Platform.h"
#include "hw/HwmMath.h"
#include "hw/HwmPrimitives.h"
#include "port_family/HwmPortRegisters.h"

namespace {

using hwmsim::Platform;
using Lines = std::vector<std::string>;

// A trace line of a window access: "rd16", the port window's offset, the
// value as it is printed.
std::string WindowLine(const std::string &access, uint32_t offset, const std::string &value) {
  // The value comes as text because its printed width follows the access: 0x11 for rd8, 0x2211 for
  // rd16.
  return access + " " + hwmsim::hex(HWM_PORT_WINDOW_BASE + offset, 8) + " " + value;
}

// The port window holds 0x11, 0x22, 0x33 and 0x44 from offset 0x0C10 on. Four different bytes show
// both how many an access moved and in which order.
class PrimitivesTest : public ::testing::Test {
 protected:
  // Static, because the initialiser of platform_ calls it while the fixture is still being
  // constructed; it can rely on no member.
  static hwmsim::BoardProfile profile() {
    hwmsim::BoardProfile p = hwmsim::blank_profile();
    for (unsigned i = 0; i < 4; i++) {
      p.port_window[0x0C10 + i] = static_cast<uint8_t>(0x11 * (i + 1));
    }
    return p;
  }

  Platform platform_{profile()};
};

// `access` and `value` are the words expected in the trace line, `bytes` the number of buffer
// bytes the read must fill.
struct SizedCase {
  uint32_t width;
  const char *access;
  const char *value;
  unsigned bytes;
};

TEST_F(PrimitivesTest, SizedReadWidthIsTheLowTwoBitsOfWidth) {
  // 4 acts as 0 and 5 as 1, and 0xFFFFFFFE, whose low bits are 10, reads four bytes like 2. Low
  // bits of 11 are refused, as the width of 7 in SizedAccessRangeCheck shows.
  const SizedCase cases[] = {
      {0, "rd8", "0x11", 1}, {1, "rd16", "0x2211", 2}, {2, "rd32", "0x44332211", 4},
      {4, "rd8", "0x11", 1}, {5, "rd16", "0x2211", 2}, {0xFFFFFFFE, "rd32", "0x44332211", 4},
  };
  for (const SizedCase &c : cases) {
    // The buffer is twice as long as the widest accepted read and filled with a byte the register
    // does not hold, so a read that stores too much is noticed.
    uint8_t buffer[8];
    std::memset(buffer, 0xEE, sizeof buffer);
    EFI_STATUS status = EFI_SUCCESS;
    hwmsim::Trace trace = platform_.capture(
        [&] { status = MmioReadSized(c.width, HWM_PORT_WINDOW_BASE + 0x0C10, buffer); });
    EXPECT_EQ(status, EFI_SUCCESS) << "width " << c.width;
    EXPECT_EQ(hwmsim::trace_lines(trace), Lines{WindowLine(c.access, 0x0C10, c.value)})
        << "width " << c.width;
    // The register's first byte lands first: the buffer holds the
    // little-endian value.
    for (unsigned i = 0; i < 8; i++) {
      // For width 1 this expects 0x11, 0x22 and then six untouched bytes of 0xEE.
      EXPECT_EQ(buffer[i], i < c.bytes ? 0x11 * (i + 1) : 0xEE) << "width " << c.width;
    }
  }
}

TEST_F(PrimitivesTest, SizedWriteStoresTheBufferLittleEndian) {
  // All three writes take the same buffer, so a narrower one must use its leading bytes. The
  // offsets lie 0x10 apart to keep the writes from overlapping.
  uint8_t buffer[4] = {0xA1, 0xB2, 0xC3, 0xD4};
  hwmsim::Trace trace = platform_.capture([&] {
    MmioWriteSized(HWM_WIDTH_32, HWM_PORT_WINDOW_BASE + 0x20, buffer);
    MmioWriteSized(HWM_WIDTH_16, HWM_PORT_WINDOW_BASE + 0x30, buffer);
    MmioWriteSized(HWM_WIDTH_8, HWM_PORT_WINDOW_BASE + 0x40, buffer);
  });
  EXPECT_EQ(hwmsim::trace_lines(trace),
            (Lines{WindowLine("wr32", 0x20, "0xd4c3b2a1"), WindowLine("wr16", 0x30, "0xb2a1"),
                   WindowLine("wr8", 0x40, "0xa1")}));
  // The first and last byte on the board confirm the byte order in the window itself, not just in
  // the printed value.
  EXPECT_EQ(platform_.peek(hwmsim::Board::Space::port_window, 0x20).value, 0xA1u);
  EXPECT_EQ(platform_.peek(hwmsim::Board::Space::port_window, 0x23).value, 0xD4u);
}

// The address has 64 bits so that a case can lie above 4 GiB.
struct BoundaryCase {
  uint32_t width;
  uint64_t address;
  bool accepted;
};

// The end address, one past the last byte, must be at most 0xFFFFFFFF.
TEST_F(PrimitivesTest, SizedAccessRangeCheck) {
  // Four bytes at 0xFFFFFFFB end at 0xFFFFFFFF and pass; one address higher the end is 0x100000000
  // and the access is refused. The cases above 4 GiB have low halves that would pass alone, so
  // they catch an address cut to 32 bits before the check. The 64-bit width is refused even at
  // address 0.
  const BoundaryCase cases[] = {
      {HWM_WIDTH_32, 0xFFFFFFFB, true},
      {HWM_WIDTH_32, 0xFFFFFFFC, false},
      {HWM_WIDTH_16, 0xFFFFFFFD, true},
      {HWM_WIDTH_16, 0xFFFFFFFE, false},
      {HWM_WIDTH_8, 0xFFFFFFFE, true},
      {HWM_WIDTH_8, 0xFFFFFFFF, false},
      {HWM_WIDTH_8, 0x100000000ULL, false},
      {HWM_WIDTH_8, (1ULL << 32) + HWM_PORT_WINDOW_BASE, false},
      {HWM_WIDTH_32, 0xFFFFFFFF00000000ULL | HWM_PORT_WINDOW_BASE, false},
      {HWM_WIDTH_64, HWM_PORT_WINDOW_BASE, false},
      {HWM_WIDTH_64, 0, false},
      {7, HWM_PORT_WINDOW_BASE, false},
  };
  for (const BoundaryCase &c : cases) {
    for (bool write : {false, true}) {
      uint8_t buffer[8];
      std::memset(buffer, 0xEE, sizeof buffer);
      EFI_STATUS status = EFI_SUCCESS;
      hwmsim::Trace trace = platform_.capture([&] {
        status = write ? MmioWriteSized(c.width, c.address, buffer)
                       : MmioReadSized(c.width, c.address, buffer);
      });
      std::string what = std::to_string(c.width) + " at " + std::to_string(c.address) +
                         (write ? " write" : " read");
      EXPECT_EQ(status, c.accepted ? EFI_SUCCESS : EFI_INVALID_PARAMETER) << what;
      // A refused access must leave no record, so the check has to come before the board is
      // touched.
      EXPECT_EQ(hwmsim::trace_lines(trace).size(), c.accepted ? 1u : 0u) << what;
      if (!c.accepted) {
        for (uint8_t byte : buffer) {
          EXPECT_EQ(byte, 0xEE) << what;
        }
      }
    }
  }
}

TEST_F(PrimitivesTest, ByteAccessesAreOneAccessEach) {
  uint8_t port_value = 0;
  uint8_t memory_value = 0;
  hwmsim::Trace trace = platform_.capture([&] {
    // Each write is followed by a read of the same place: the values show the round trip, the four
    // lines that no primitive adds an access of its own.
    PortWriteByte(HWM_PORT_INDEX, 0x21);
    port_value = PortReadByte(HWM_PORT_INDEX);
    MmioWriteByte(HWM_PORT_WINDOW_BASE + 0x0C10, 0x99);
    memory_value = MmioReadByte(HWM_PORT_WINDOW_BASE + 0x0C10);
  });
  EXPECT_EQ(port_value, 0x21);
  EXPECT_EQ(memory_value, 0x99);
  const std::string port = hwmsim::hex(HWM_PORT_INDEX, 4);
  EXPECT_EQ(hwmsim::trace_lines(trace),
            (Lines{"out8 " + port + " 0x21", "in8 " + port + " 0x21",
                   WindowLine("wr8", 0x0C10, "0x99"), WindowLine("rd8", 0x0C10, "0x99")}));
}

// The division of the TSC figures: the high half's quotient and the low half's
// with the remainder carried over, checked against the compiler's own division.
TEST(MathTest, DivU64x32IsTheTruncatingQuotient) {
  // In 0xFFFFFFFEFFFFFFFF / 0xFFFFFFFF the high half is one below the divisor: its quotient is 0
  // and the largest possible remainder is carried into the low half. 0x100000000 / 3 carries a
  // remainder of 1 over a low half of 0.
  const struct {
    uint64_t dividend;
    uint32_t divisor;
  } cases[] = {
      {0, 1},
      {0xFFFFFFFFFFFFFFFFULL, 1},
      {0xFFFFFFFFFFFFFFFFULL, 0xFFFFFFFF},
      {0xFFFFFFFEFFFFFFFFULL, 0xFFFFFFFF},
      {0x00000000FFFFFFFFULL, 0x10000},
      {0x0000000100000000ULL, 3},
      {0x12345678ABCDEF01ULL, 1000000},
      {2256000000ULL * 20, 1000000},
      {0x00000007FFFFFFFFULL, 8},
  };
  for (const auto &c : cases) {
    // The expected value is itself a division, so no case can have a divisor of 0.
    EXPECT_EQ(HwmDivU64x32(c.dividend, c.divisor), c.dividend / c.divisor)
        << std::hex << c.dividend << " / " << c.divisor;
  }
}

struct CpuidCase {
  uint32_t eax, ebx, ecx;
  uint64_t hertz;
};

TEST(TscTest, FrequencyFromCpuidLeaf15) {
  // The result is ECX * EBX / EAX, rounded to nearest: 10 * 1 / 3 gives 3, but 10 * 2 / 3 gives 7.
  // An ECX of 0 counts as 24000000, so 24000000 * 188 / 2 = 2256000000. An EAX or EBX of 0 gives
  // 0. The last product needs all 64 bits.
  const CpuidCase cases[] = {
      {2, 188, 0, 2256000000ULL},
      {3, 1, 10, 3},
      {3, 2, 10, 7},
      {0, 188, 10, 0},
      {2, 0, 10, 0},
      {0, 0, 0, 0},
      {1, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFE00000001ULL},
  };
  for (const CpuidCase &c : cases) {
    hwmsim::BoardProfile profile = hwmsim::blank_profile();
    profile.cpu.cpuid15 = {c.eax, c.ebx, c.ecx, 0};
    Platform platform(profile);
    uint64_t hertz = 0;
    hwmsim::Trace trace = platform.capture([&] { hertz = TscFrequencyFromCpuid(); });
    EXPECT_EQ(hertz, c.hertz) << c.eax << "/" << c.ebx << "/" << c.ecx;
    // A zero in the registers leads to no second query: one CPUID per call in every case.
    EXPECT_EQ(hwmsim::trace_lines(trace).size(), 1u);
  }
}

TEST(TscTest, TwentyMicrosecondsAtTheBlankBoardFrequency) {
  Platform platform(hwmsim::blank_profile());
  uint64_t ticks = 0;
  hwmsim::Trace trace = platform.capture([&] {
    ticks = TscTicksForMicroseconds(20);
    TscTicksForMicroseconds(20);
  });
  // The blank board reports 2, 188 and 0, hence 2256000000 Hz, and 2256000000 * 20 / 1000000 =
  // 45120.
  EXPECT_EQ(ticks, 45120u);
  // Nothing is remembered: each computation asks CPUID again.
  EXPECT_EQ(hwmsim::trace_lines(trace),
            (Lines(2, "cpuid 0x00000015 0x00000002 0x000000bc 0x00000000 0x00000000")));
}

TEST(TscTest, WaitEndsAtTheFirstReadPastItsEnd) {
  hwmsim::BoardProfile profile = hwmsim::blank_profile();
  profile.cpu.tsc_start = 100;
  profile.cpu.tsc_step = 10;
  Platform platform(profile);
  uint64_t zero_wait = 0;
  uint64_t exact_wait = 0;
  hwmsim::Trace trace = platform.capture([&] {
    // Both waits run on one clock. The first reads 100 and 110, so the second starts at 120.
    zero_wait = TscWaitTicks(0);
    exact_wait = TscWaitTicks(20);
  });
  // The end equals the start, 100, and the next read is already past it. The wait returns the TSC
  // value that ended it, not the ticks elapsed.
  EXPECT_EQ(zero_wait, 110u);
  // From 120 the end is 140; 140 itself has not passed it.
  EXPECT_EQ(exact_wait, 150u);
  EXPECT_EQ(
      hwmsim::trace_lines(trace),
      (Lines{"rdtsc 0x0000000000000064", "rdtsc 0x000000000000006e", "rdtsc 0x0000000000000078",
             "rdtsc 0x0000000000000082", "rdtsc 0x000000000000008c", "rdtsc 0x0000000000000096"}));
}

// With a step of 1, a wait of n ticks reads the TSC n + 2 times.
TEST(TscTest, LongestWaitEndsAndOneTickMoreRunsAway) {
  hwmsim::BoardProfile profile = hwmsim::blank_profile();
  profile.cpu.tsc_step = 1;
  Platform platform(profile);
  hwmsim::Trace trace = platform.capture([] { TscWaitTicks(999998); });
  // The reads return 0, 1, 2 and so on; the millionth returns 999999, 0xF423F, the first value
  // past the end at 999998.
  EXPECT_EQ(hwmsim::trace_lines(trace).size(), 1000000u);
  EXPECT_EQ(hwmsim::trace_lines(trace).back(), "rdtsc 0x00000000000f423f");
  // Releases a million records of 24 bytes before the next capture collects as many again.
  trace = {};
  // This wait would need 1000001 reads, one more than the simulator lets a wait make, so capture
  // throws.
  EXPECT_THROW(platform.capture([] { TscWaitTicks(999999); }), hwmsim::RunawayWait);
}

}  // namespace
