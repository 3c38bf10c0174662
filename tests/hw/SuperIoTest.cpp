// Super I/O configuration access, as port traces on the simulated chip.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Format.h"
#include "Platform.h"
#include "hw/HwmSuperIo.h"

namespace {

using hwmsim::Board;
using hwmsim::Platform;
using Lines = std::vector<std::string>;

TEST(SuperIoTest, EnterWriteAndExitTraces) {
  Platform platform(hwmsim::blank_profile());
  hwmsim::Trace trace = platform.capture([] {
    SioEnterConfig();
    // Register 0x07 selects the logical device, so the write to 0xC0 lands in device 7, where the
    // peek below looks for it.
    SioWriteRegister(0x07, 0x07);
    SioWriteRegister(0xC0, 0x5A);
    SioExitConfig();
  });
  // The first four index writes open configuration mode. After them each register write is an
  // index on 0x2e and its data on 0x2f; leaving is such a pair too, 0x02 to register 0x02.
  EXPECT_EQ(hwmsim::trace_lines(trace),
            (Lines{"out8 0x002e 0x87", "out8 0x002e 0x01", "out8 0x002e 0x55", "out8 0x002e 0x55",
                   "out8 0x002e 0x07", "out8 0x002f 0x07", "out8 0x002e 0xc0", "out8 0x002f 0x5a",
                   "out8 0x002e 0x02", "out8 0x002f 0x02"}));
  EXPECT_TRUE(hwmsim::violation_lines(trace).empty());
  EXPECT_EQ(platform.peek(Board::Space::sio, 0xC0, 7).value, 0x5Au);
  // Out of configuration mode again, the data port is not reachable.
  trace = platform.capture([] { SioWriteRegister(0xC0, 0x00); });
  // Only the data write is a violation, not the index write before it, and the register keeps its
  // value.
  EXPECT_EQ(hwmsim::violation_lines(trace), Lines{"sio-not-in-config 0x002f"});
  EXPECT_EQ(platform.peek(Board::Space::sio, 0xC0, 7).value, 0x5Au);
}

// `written` is (before & 0xFD) | value.
struct UpdateCase {
  uint8_t value;
  uint8_t before;
  uint8_t written;
};

TEST(SuperIoTest, UpdateRegF3KeepsAllButBitOneAndOrsTheValue) {
  // 0x5A with a value of 0 becomes 0x58. The value is not masked: 0x10 sets bit 4, which a later
  // update with 0 would keep.
  const UpdateCase cases[] = {
      {0x02, 0x00, 0x02}, {0x00, 0xFF, 0xFD}, {0x00, 0x5A, 0x58},
      {0x10, 0x00, 0x10}, {0x02, 0xFD, 0xFF},
  };
  for (const UpdateCase &c : cases) {
    Platform platform(hwmsim::blank_profile());
    platform.poke(Board::Space::sio, 0xF3, c.before, 4);
    // The update neither enters configuration mode nor selects a device, so both happen first, in
    // a capture of their own that stays out of the checked trace.
    platform.capture([] {
      SioEnterConfig();
      SioWriteRegister(0x07, 0x04);
    });
    hwmsim::Trace trace = platform.capture([&] { SioUpdateRegF3(c.value); });
    std::string before = hwmsim::hex(c.before, 2);
    std::string written = hwmsim::hex(c.written, 2);
    EXPECT_EQ(hwmsim::trace_lines(trace), (Lines{"out8 0x002e 0xf3", "in8 0x002f " + before,
                                                 "out8 0x002e 0xf3", "out8 0x002f " + written}));
    EXPECT_EQ(platform.peek(Board::Space::sio, 0xF3, 4).value, c.written);
  }
}

}  // namespace
