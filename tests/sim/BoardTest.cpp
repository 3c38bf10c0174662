// The board's device models and protocol checks on their own, driven access
// by access.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "Board.h"

namespace {

using hwmsim::Board;
using hwmsim::BoardProfile;
using hwmsim::Trace;
using Lines = std::vector<std::string>;

// Drives the simulated board through port and memory accesses and checks the values read, the
// stored state seen by peek, and the accesses and violations in the trace. Each test sets the
// starting state in a BoardProfile, builds the board from it and then makes its accesses. The
// devices sit behind index and data port pairs, so the index has to be written before the data
// port reaches the wanted register. All boards of one test record into the same trace_, so loops
// that compare violations case by case clear it first.
constexpr uint16_t kSioIndex = 0x2E;
constexpr uint16_t kSioData = 0x2F;
constexpr uint16_t kHandshakeIndex = 0xB18;
constexpr uint16_t kHandshakeData = 0xB19;

class BoardTest : public ::testing::Test {
 protected:
  // Each call replaces the board, so a reference from an earlier call must not be used any more.
  // The trace is not cleared here.
  Board &board(BoardProfile profile = hwmsim::blank_profile()) {
    board_ = std::make_unique<Board>(profile, trace_);
    return *board_;
  }

  // Requests the window: index 0x29, then a write with the request bit clear.
  void request_window(Board &b) {
    b.out8(kHandshakeIndex, 0x29);
    b.out8(kHandshakeData, 0x00);
  }

  // Writes the four key bytes in sequence to the index port; EntryKeyMatching shows which other
  // sequences are accepted.
  void enter_sio(Board &b) {
    for (uint8_t byte : {0x87, 0x01, 0x55, 0x55}) {
      b.out8(kSioIndex, byte);
    }
  }

  // Declared before board_ so that it is destroyed after the board that records into it.
  Trace trace_;
  std::unique_ptr<Board> board_;
};

struct HandshakeCase {
  const char *name;
  // The number of reads that still return not ready; nullopt means ready never comes.
  std::optional<uint32_t> ready_after_polls;
  std::vector<uint8_t> polls;
};

TEST_F(BoardTest, HandshakeReadyFollowsThePollCounter) {
  const HandshakeCase cases[] = {
      {"k=0", 0, {0x02, 0x02, 0x02, 0x02, 0x02}},
      {"k=3", 3, {0x00, 0x00, 0x00, 0x02, 0x02}},
      {"never", std::nullopt, {0x00, 0x00, 0x00, 0x00, 0x00}},
  };
  // With k=3 the first three reads give 0x00 and the fourth gives 0x02. Ready then stays, as the
  // fifth read shows.
  for (const HandshakeCase &c : cases) {
    BoardProfile profile = hwmsim::blank_profile();
    profile.handshake.ready_after_polls = c.ready_after_polls;
    Board &b = board(profile);
    request_window(b);
    std::vector<uint8_t> seen;
    for (std::size_t i = 0; i < c.polls.size(); i++) {
      seen.push_back(b.in8(kHandshakeData));
    }
    EXPECT_EQ(seen, c.polls) << c.name;
  }
}

TEST_F(BoardTest, HandshakeRequestBitSetNeverReadsReady) {
  Board &b = board();
  b.out8(kHandshakeIndex, 0x29);
  // The blank profile starts with the request bit set, so reads return the stored 0x01 without
  // ever adding the ready bit.
  EXPECT_EQ(b.in8(kHandshakeData), 0x01);
  EXPECT_EQ(b.in8(kHandshakeData), 0x01);
  EXPECT_EQ(b.in8(kHandshakeIndex), 0x29);
}

TEST_F(BoardTest, HandshakeWriteRestartsTheCountAndPokeDoesNot) {
  BoardProfile profile = hwmsim::blank_profile();
  profile.handshake.ready_after_polls = 2;
  Board &b = board(profile);
  request_window(b);
  EXPECT_EQ(b.in8(kHandshakeData), 0x00);
  EXPECT_EQ(b.in8(kHandshakeData), 0x00);
  // Two polls are used up, so the next read would be ready. This write starts the count again.
  b.out8(kHandshakeData, 0x00);
  EXPECT_EQ(b.in8(kHandshakeData), 0x00);
  // Counted from the write, the read above was the first and the one below is the second, both not
  // ready. The third is ready, which shows that the poke did not restart the count.
  b.poke(Board::Space::handshake, 0x29, 0x00);
  EXPECT_EQ(b.in8(kHandshakeData), 0x00);
  EXPECT_EQ(b.in8(kHandshakeData), 0x02);
}

TEST_F(BoardTest, HandshakeReadyBitIsNeverStored) {
  BoardProfile profile = hwmsim::blank_profile();
  // Bit 1 is dropped on each way in: 0x03 from the profile is kept as 0x01, 0xFE from a port write
  // as 0xFC, and 0xFF from a poke as 0xFD.
  profile.handshake.registers[0x29] = 0x03;
  // The neighbouring register keeps its bit 1, so the rule applies to 0x29 alone.
  profile.handshake.registers[0x28] = 0xFF;
  Board &b = board(profile);
  EXPECT_EQ(b.peek(Board::Space::handshake, 0x29), 0x01);
  EXPECT_EQ(b.peek(Board::Space::handshake, 0x28), 0xFF);
  b.out8(kHandshakeIndex, 0x29);
  b.out8(kHandshakeData, 0xFE);
  EXPECT_EQ(b.peek(Board::Space::handshake, 0x29), 0xFC);
  b.poke(Board::Space::handshake, 0x29, 0xFF);
  EXPECT_EQ(b.peek(Board::Space::handshake, 0x29), 0xFD);
  b.out8(kHandshakeIndex, 0x28);
  b.out8(kHandshakeData, 0x02);
  EXPECT_EQ(b.in8(kHandshakeData), 0x02);
}

struct KeyCase {
  const char *name;
  std::vector<uint8_t> bytes;
  bool enters;
};

// Whether the chip is in configuration mode shows in a read of 0x2E: 0xFF
// outside, the selected register (0x00 at start) inside.
TEST_F(BoardTest, EntryKeyMatching) {
  // A wrong byte drops the match, but 0x87 begins a new one wherever it comes. In the last row
  // 0x54 breaks the match and the 0x55 after it cannot resume it.
  const KeyCase cases[] = {
      {"the key", {0x87, 0x01, 0x55, 0x55}, true},
      {"three bytes", {0x87, 0x01, 0x55}, false},
      {"wrong byte", {0x87, 0x01, 0x54, 0x55}, false},
      {"wrong byte then the key", {0x87, 0x02, 0x87, 0x01, 0x55, 0x55}, true},
      {"repeated 0x87", {0x87, 0x87, 0x01, 0x55, 0x55}, true},
      {"0x87 restarts late", {0x87, 0x01, 0x55, 0x87, 0x01, 0x55, 0x55}, true},
      {"0x55 does not restart", {0x87, 0x01, 0x55, 0x54, 0x55}, false},
  };
  for (const KeyCase &c : cases) {
    // A new board for each case, so a partial key from one cannot be completed by the next.
    Board &b = board();
    for (uint8_t byte : c.bytes) {
      b.out8(kSioIndex, byte);
    }
    EXPECT_EQ(b.in8(kSioIndex), c.enters ? 0x00 : 0xFF) << c.name;
  }
}

TEST_F(BoardTest, DataPortAccessesDoNotTouchTheKeyMatch) {
  Board &b = board();
  b.out8(kSioIndex, 0x87);
  b.out8(kSioIndex, 0x01);
  // If this byte counted towards the key, the next 0x55 would complete it and the last one would
  // select register 0x55. The final read would then give 0x55, not 0x00.
  b.out8(kSioData, 0x55);
  EXPECT_EQ(b.in8(kSioData), 0xFF);
  EXPECT_EQ(b.in8(kSioIndex), 0xFF);
  b.out8(kSioIndex, 0x55);
  b.out8(kSioIndex, 0x55);
  EXPECT_EQ(b.in8(kSioIndex), 0x00);
  // One line for the data write and one for the data read. Reading the index port outside
  // configuration mode is no violation.
  EXPECT_EQ(hwmsim::violation_lines(trace_),
            (Lines{"sio-not-in-config 0x002f", "sio-not-in-config 0x002f"}));
}

TEST_F(BoardTest, ConfigurationRegistersGlobalAndPerLogicalDevice) {
  BoardProfile profile = hwmsim::blank_profile();
  profile.sio.global[0x25] = 0x11;
  profile.sio.ldn[7][0xC0] = 0x22;
  Board &b = board(profile);
  enter_sio(b);
  // Register 0x07 chooses the logical device that 0xC0 then refers to; 0x25 is global and does not
  // depend on it.
  b.out8(kSioIndex, 0x07);
  b.out8(kSioData, 0x07);
  EXPECT_EQ(b.in8(kSioData), 0x07);
  b.out8(kSioIndex, 0x25);
  EXPECT_EQ(b.in8(kSioIndex), 0x25);
  EXPECT_EQ(b.in8(kSioData), 0x11);
  b.out8(kSioIndex, 0xC0);
  EXPECT_EQ(b.in8(kSioData), 0x22);
  // Goes to device 7, as 0x07 has not been rewritten yet. The later 0x44 goes to device 4, and the
  // peeks show that the two values stay apart.
  b.out8(kSioData, 0x33);
  b.out8(kSioIndex, 0x07);
  b.out8(kSioData, 0x04);
  b.out8(kSioIndex, 0xC0);
  b.out8(kSioData, 0x44);
  EXPECT_EQ(b.peek(Board::Space::sio, 0xC0, 7), 0x33);
  EXPECT_EQ(b.peek(Board::Space::sio, 0xC0, 4), 0x44);
  EXPECT_EQ(b.peek(Board::Space::sio, 0x07), 0x04);
  EXPECT_TRUE(hwmsim::violation_lines(trace_).empty());
}

TEST_F(BoardTest, ConfigurationModeExit) {
  BoardProfile profile = hwmsim::blank_profile();
  // A start value different from both writes below, so it shows which of them was stored.
  profile.sio.global[0x02] = 0x40;
  Board &b = board(profile);
  enter_sio(b);
  b.out8(kSioIndex, 0x07);
  b.out8(kSioData, 0x04);
  b.out8(kSioIndex, 0x02);
  b.out8(kSioData, 0x01);  // bit 1 clear: stored
  EXPECT_EQ(b.peek(Board::Space::sio, 0x02), 0x01);
  EXPECT_EQ(b.in8(kSioIndex), 0x02);
  b.out8(kSioData, 0x02);  // leaves, not stored
  EXPECT_EQ(b.peek(Board::Space::sio, 0x02), 0x01);
  EXPECT_EQ(b.in8(kSioIndex), 0xFF);
  EXPECT_EQ(b.in8(kSioData), 0xFF);
  // Re-entered, the chip keeps its selected register and logical device.
  enter_sio(b);
  EXPECT_EQ(b.in8(kSioIndex), 0x02);
  // 0xF3 belongs to a logical device. Reading device 4's 0x02 without writing 0x07 again shows
  // that the selection outlived the exit.
  b.out8(kSioIndex, 0xF3);
  EXPECT_EQ(b.in8(kSioData), 0x02);
  // The single violation is the data port read made after the exit; the index port read just
  // before it adds none.
  EXPECT_EQ(hwmsim::violation_lines(trace_), (Lines{"sio-not-in-config 0x002f"}));
}

// The provider writes one value where the models take a whole class of
// them; each rule is checked over values it never sends.

// Any write to register 0x02 with bit 1 set leaves configuration mode and
// is not stored; any other is stored and leaves the chip in it.
TEST_F(BoardTest, ConfigurationModeExitTakesEveryValueWithBit1) {
  const std::pair<uint8_t, bool> cases[] = {{0x02, true},  {0x06, true},  {0xFF, true},
                                            {0x00, false}, {0x01, false}, {0xFD, false}};
  for (auto [value, leaves] : cases) {
    SCOPED_TRACE(::testing::Message() << "value " << static_cast<int>(value));
    BoardProfile profile = hwmsim::blank_profile();
    // No case writes 0x40, so finding it afterwards proves that the value was not stored.
    profile.sio.global[0x02] = 0x40;
    Board &b = board(profile);
    enter_sio(b);
    b.out8(kSioIndex, 0x02);
    b.out8(kSioData, value);
    // Outside configuration mode the index port reads 0xFF; inside it returns the selected
    // register, 0x02.
    EXPECT_EQ(b.in8(kSioIndex), leaves ? 0xFF : 0x02);
    EXPECT_EQ(b.peek(Board::Space::sio, 0x02), leaves ? 0x40 : value);
  }
}

// Ready (bit 1) is read exactly when the stored bit 0 is clear, whatever the
// other bits; every write of register 0x29 restarts the poll count, whatever
// its value; register 0x07 selects any logical device.
TEST_F(BoardTest, HandshakeAndDeviceSelectTakeEveryValue) {
  // Bit 1 is clear in all of these because it is never stored. For example, 0xFC reads as 0xFE,
  // while 0xFD has bit 0 set and reads back unchanged.
  for (unsigned stored : {0x00u, 0x04u, 0xFCu, 0x01u, 0x05u, 0xFDu}) {
    SCOPED_TRACE(::testing::Message() << "stored " << stored);
    BoardProfile profile = hwmsim::blank_profile();
    profile.handshake.registers[0x29] = static_cast<uint8_t>(stored);
    Board &b = board(profile);
    b.out8(kHandshakeIndex, 0x29);
    bool ready = (stored & 0x01) == 0;
    EXPECT_EQ(b.in8(kHandshakeData), stored | (ready ? 0x02 : 0x00));
  }
  for (unsigned written : {0x00u, 0x01u, 0x02u, 0xFEu, 0xFFu}) {
    SCOPED_TRACE(::testing::Message() << "written " << written);
    BoardProfile profile = hwmsim::blank_profile();
    // One read that is not ready and then a ready one, so a restarted count shows at the very next
    // read.
    profile.handshake.ready_after_polls = 1;
    Board &b = board(profile);
    request_window(b);
    EXPECT_EQ(b.in8(kHandshakeData) & 0x02, 0x00);
    EXPECT_EQ(b.in8(kHandshakeData) & 0x02, 0x02);
    b.out8(kHandshakeData, static_cast<uint8_t>(written));
    // For 0x01 and 0xFF the request bit is now set, which would hide ready whatever the count. The
    // poke clears it without restarting the count, so the next read depends on the count alone.
    b.poke(Board::Space::handshake, 0x29, 0x00);
    EXPECT_EQ(b.in8(kHandshakeData) & 0x02, 0x00) << "the count went on";
  }
  for (unsigned ldn : {0x00u, 0x04u, 0x05u, 0xFFu}) {
    SCOPED_TRACE(::testing::Message() << "ldn " << ldn);
    BoardProfile profile = hwmsim::blank_profile();
    // Gives each device its own value, 0x5E for device 4 and 0xA5 for device 0xFF, so reading a
    // wrong device shows.
    profile.sio.ldn[ldn][0xC0] = static_cast<uint8_t>(ldn ^ 0x5A);
    Board &b = board(profile);
    enter_sio(b);
    b.out8(kSioIndex, 0x07);
    b.out8(kSioData, static_cast<uint8_t>(ldn));
    b.out8(kSioIndex, 0xC0);
    EXPECT_EQ(b.in8(kSioData), ldn ^ 0x5A);
  }
}

// The window is held when handshake bit 0 and logical device 4's 0xF3 bit 1
// are both clear, whatever their other bits.
TEST_F(BoardTest, WindowHeldLooksAtOneBitOfEachRegister) {
  struct HeldCase {
    uint8_t handshake;
    uint8_t f3;
    bool held;
  };
  const HeldCase cases[] = {{0x00, 0x00, true},  {0xFC, 0xFD, true},  {0x01, 0x00, false},
                            {0xFD, 0x00, false}, {0x00, 0x02, false}, {0x00, 0xFF, false}};
  for (const HeldCase &c : cases) {
    SCOPED_TRACE(::testing::Message() << "0x29 " << int(c.handshake) << ", 0xf3 " << int(c.f3));
    // Without this, the violations of earlier rows would appear in this row's list.
    trace_.clear();
    BoardProfile profile = hwmsim::blank_profile();
    profile.handshake.registers[0x29] = c.handshake;
    profile.sio.ldn[4][0xF3] = c.f3;
    Board &b = board(profile);
    b.out8(kHandshakeIndex, 0x29);
    // Reads ready once, so that the held rows also have the grant. Without it they would report
    // window-not-granted instead of nothing.
    b.in8(kHandshakeData);
    b.load(0xFC000010, 1);
    EXPECT_EQ(hwmsim::violation_lines(trace_),
              c.held ? Lines{} : Lines{"window-not-held 0xfc000010"});
  }
}

TEST_F(BoardTest, PortMonitorIndexAndData) {
  BoardProfile profile = hwmsim::blank_profile();
  profile.port_monitor[0x21] = 0x6E;
  Board &b = board(profile);
  // The index register can be read back and starts at 0x00.
  EXPECT_EQ(b.in8(0xB15), 0x00);
  b.out8(0xB15, 0x21);
  EXPECT_EQ(b.in8(0xB15), 0x21);
  EXPECT_EQ(b.in8(0xB16), 0x6E);
  b.out8(0xB16, 0x5A);
  EXPECT_EQ(b.peek(Board::Space::port_monitor, 0x21), 0x5A);
  // The trace has one line for each access, in order: ports with four hex digits, byte values with
  // two.
  EXPECT_EQ(hwmsim::trace_lines(trace_),
            (Lines{"in8 0x0b15 0x00", "out8 0x0b15 0x21", "in8 0x0b15 0x21", "in8 0x0b16 0x6e",
                   "out8 0x0b16 0x5a"}));
}

TEST_F(BoardTest, MemoryWindowsAreLittleEndianAndFloatOutside) {
  BoardProfile profile = hwmsim::blank_profile();
  profile.port_window[0x0C10] = 0x34;
  profile.port_window[0x0C11] = 0x12;
  // This is the byte right after the mmio window's last one. The two-byte load at 0xFC00FFFF takes
  // 0xCD from there as its low byte and this 0xAB as its high byte.
  profile.port_window[0x0000] = 0xAB;
  profile.mmio[0xFFFF] = 0xCD;
  // The four-byte load here reads 0x78, then the zero at offset 0xFFFF, then two bytes of 0xFF
  // from outside, giving 0xFFFF0078.
  profile.port_window[0xFFFE] = 0x78;
  Board &b = board(profile);
  EXPECT_EQ(b.load(0xFC010C10, 2), 0x1234u);
  EXPECT_EQ(b.load(0xFC010C10, 4), 0x00001234u);
  // Consecutive bytes cross from one window into the other...
  EXPECT_EQ(b.load(0xFC00FFFF, 2), 0xABCDu);
  // ...and read 0xFF beyond the last.
  EXPECT_EQ(b.load(0xFC01FFFE, 4), 0xFFFF0078u);
  // Only the low two bytes, 0x44 and 0x33, fall inside the window; 0x22 and 0x11 go nowhere.
  b.store(0xFC01FFFE, 4, 0x11223344);
  EXPECT_EQ(b.peek(Board::Space::port_window, 0xFFFE), 0x44);
  EXPECT_EQ(b.peek(Board::Space::port_window, 0xFFFF), 0x33);
  b.store(0xFC000100, 2, 0xBEEF);
  EXPECT_EQ(b.peek(Board::Space::mmio, 0x100), 0xEF);
  EXPECT_EQ(b.peek(Board::Space::mmio, 0x101), 0xBE);
  EXPECT_EQ(b.load(0xFFFFFFFF, 4), 0xFFFFFFFFu);
  // An access that crosses a window edge is still one line with its full width. Violations are not
  // part of this list.
  EXPECT_EQ(hwmsim::trace_lines(trace_),
            (Lines{"rd16 0xfc010c10 0x1234", "rd32 0xfc010c10 0x00001234", "rd16 0xfc00ffff 0xabcd",
                   "rd32 0xfc01fffe 0xffff0078", "wr32 0xfc01fffe 0x11223344",
                   "wr16 0xfc000100 0xbeef", "rd32 0xffffffff 0xffffffff"}));
}

struct ViolationCase {
  const char *name;
  // Runs on a new blank board; the trace must then hold exactly the violations below, in order.
  std::function<void(Board &)> accesses;
  Lines violations;
};

TEST_F(BoardTest, EachViolationKind) {
  // Brings a blank board to the held and granted state: request, read ready, then clear device 4's
  // 0xF3. The poke saves entering configuration mode and adds no port accesses.
  auto held = [this](Board &b) {
    request_window(b);
    b.in8(kHandshakeData);
    b.poke(Board::Space::sio, 0xF3, 0x00, 4);
  };
  const ViolationCase cases[] = {
      {"released by the handshake",
       [](Board &b) { b.load(0xFC000010, 1); },
       {"window-not-held 0xfc000010"}},
      {"released by the Super I/O",
       [this](Board &b) {
         request_window(b);
         b.in8(kHandshakeData);
         // The handshake side is requested and ready, but device 4's 0xF3 still has bit 1 set, so
         // one of the two conditions fails.
         b.store(0xFC000200, 1, 0);
       },
       {"window-not-held 0xfc000200"}},
      {"held and granted",
       [held](Board &b) {
         held(b);
         b.load(0xFC000010, 1);
         // Starts on the last mmio byte and runs into the port window, which raises no violation
         // while the window is held and granted.
         b.store(0xFC00FFFF, 2, 0);
       },
       {}},
      {"held, grant lost by a write",
       [held](Board &b) {
         held(b);
         // The write takes the grant back until ready is read again, even though the window stays
         // held. Each access made meanwhile is reported.
         b.out8(kHandshakeData, 0x00);
         b.load(0xFC000010, 1);
         b.load(0xFC000011, 1);
       },
       {"window-not-granted 0xfc000010", "window-not-granted 0xfc000011"}},
      {"held, never ready",
       [](Board &b) {
         // Both registers are cleared by poke and ready is never read, so the window is held but
         // was never granted.
         b.poke(Board::Space::sio, 0xF3, 0x00, 4);
         b.poke(Board::Space::handshake, 0x29, 0x00);
         b.load(0xFC000000, 4);
       },
       {"window-not-granted 0xfc000000"}},
      {"port window needs no grant", [](Board &b) { b.load(0xFC010000, 4); }, {}},
      {"unmapped memory",
       [](Board &b) {
         // Only the first of the two bytes is unmapped, yet the access gives one line, with its
         // start address.
         b.load(0xFBFFFFFF, 2);
         b.store(0xFC020000, 1, 0);
       },
       {"unmapped 0xfbffffff", "unmapped 0xfc020000"}},
      {"unmapped ports",
       [](Board &b) {
         EXPECT_EQ(b.in8(0x80), 0xFF);
         b.out8(0xB17, 1);
       },
       {"unmapped-port 0x0080", "unmapped-port 0x0b17"}},
      {"data port outside configuration",
       [](Board &b) {
         b.in8(kSioData);
         b.out8(kSioData, 0);
       },
       {"sio-not-in-config 0x002f", "sio-not-in-config 0x002f"}},
  };
  for (const ViolationCase &c : cases) {
    trace_.clear();
    Board &b = board();
    c.accesses(b);
    EXPECT_EQ(hwmsim::violation_lines(trace_), c.violations) << c.name;
  }
}

TEST_F(BoardTest, CpuidAndTimeStampCounter) {
  BoardProfile profile = hwmsim::blank_profile();
  profile.cpu.cpuid15 = {3, 2, 10, 0xFFFFFFFF};
  // Just below the sign bit, so the second reading passes 0x7FFFFFFFFFFFFFFF and would show signed
  // handling.
  profile.cpu.tsc_start = 0x7FFFFFFFFFFFFFF0ULL;
  profile.cpu.tsc_step = 1ULL << 32;
  Board &b = board(profile);
  uint32_t out[4];
  b.cpuid(0x15, out);
  EXPECT_EQ(out[3], 0xFFFFFFFFu);
  // Another leaf than the one in the profile returns four zeros.
  b.cpuid(0x16, out);
  EXPECT_EQ(b.rdtsc(), 0x7FFFFFFFFFFFFFF0ULL);
  // Neither traced nor counted as a clock step: the second reading is exactly one tsc_step above
  // the first.
  b.pause();
  EXPECT_EQ(b.rdtsc(), 0x80000000FFFFFFF0ULL);
  EXPECT_EQ(hwmsim::trace_lines(trace_),
            (Lines{"cpuid 0x00000015 0x00000003 0x00000002 0x0000000a 0xffffffff",
                   "cpuid 0x00000016 0x00000000 0x00000000 0x00000000 0x00000000",
                   "rdtsc 0x7ffffffffffffff0", "rdtsc 0x80000000fffffff0"}));
}

// A wait is a run of TSC reads with no other access between them.
TEST_F(BoardTest, RunawayWaitAfterAMillionConsecutiveReads) {
  Board &b = board();
  // A run of exactly kMaxWaitReads is still allowed.
  for (uint64_t i = 0; i < Board::kMaxWaitReads; i++) {
    b.rdtsc();
  }
  // Ends the first run, so the second may again take the full number of reads. Only the read after
  // that throws.
  b.in8(0xB15);
  trace_.clear();
  for (uint64_t i = 0; i < Board::kMaxWaitReads; i++) {
    b.rdtsc();
  }
  EXPECT_THROW(b.rdtsc(), hwmsim::RunawayWait);
}

// The qemu base: every device port open bus or its fixed value, writes gone,
// unassigned windows reading 0x00, backed windows plain memory, and no
// protocol checks, whatever the provider's order of accesses.
TEST_F(BoardTest, QemuBaseIsOpenBusWithFixedPortsAndPlainWindows) {
  BoardProfile profile = hwmsim::qemu_profile();
  // The one port with a fixed value; the other device ports read below give 0xFF.
  profile.qemu->port_reads[kHandshakeData] = 0x00;
  // Not visible while the windows are unassigned, where the load at this offset gives 0x00. The
  // backed board built later from the same profile reads it.
  profile.mmio[0x20] = 0x5A;
  Board &open = board(profile);
  request_window(open);
  open.out8(0xB15, 0x21);
  open.out8(0xB16, 0x12);
  EXPECT_EQ(open.in8(0xB15), 0xFF);
  EXPECT_EQ(open.in8(0xB16), 0xFF);
  EXPECT_EQ(open.in8(kHandshakeIndex), 0xFF);
  EXPECT_EQ(open.in8(kHandshakeData), 0x00);
  enter_sio(open);
  EXPECT_EQ(open.in8(kSioIndex), 0xFF);
  EXPECT_EQ(open.in8(kSioData), 0xFF);
  EXPECT_EQ(open.load(0xFC000020, 1), 0x00u);
  open.store(0xFC010000, 4, 0x01020304);
  EXPECT_EQ(open.load(0xFC010000, 4), 0x00u);
  EXPECT_EQ(open.load(0xFE000000, 2), 0x0000u);
  // The blank start value is still there, so the request written by request_window never reached
  // the device.
  EXPECT_EQ(open.peek(Board::Space::handshake, 0x29), 0x01);
  uint32_t cpuid[4];
  open.cpuid(0x15, cpuid);
  EXPECT_EQ(cpuid[1], 0x1C0003Fu);
  EXPECT_FALSE(trace_.has_violations());

  profile.qemu->windows_memory = true;
  // Replaces the first board, so open must not be used from here on.
  Board &backed = board(profile);
  EXPECT_EQ(backed.load(0xFC000020, 2), 0x005Au);
  backed.store(0xFC01FFFE, 2, 0xBEEF);
  EXPECT_EQ(backed.peek(Board::Space::port_window, 0xFFFF), 0xBE);
  // Just beyond the windows this base reads 0x00, where the blank board reads 0xFF.
  EXPECT_EQ(backed.load(0xFC020000, 1), 0x00u);
  // Covers both boards, because they share one trace that is not cleared in between.
  EXPECT_FALSE(trace_.has_violations());
}

// Each window byte a step stores to is logged once, with what it held before
// the step (a store across the end of the mmio window reaches the port
// window's first byte). Activation starts a new log.
TEST_F(BoardTest, WindowWritesLogTheFirstValueOfEachStoredByte) {
  BoardProfile profile = hwmsim::blank_profile();
  profile.port_window[0x0C11] = 0x5A;
  Board &b = board(profile);
  {
    // The log belongs to this activation but can still be read after the scope ends, as the loop
    // below does.
    Board::Activation active(b);
    b.store(Board::kPortWindow + 0x0C10, 2, 0x1234);
    // This byte is already logged by the store before it, so no second record is made and its
    // before value stays 0x5A, not 0x12.
    b.store(Board::kPortWindow + 0x0C11, 1, 0x77);
    b.store(Board::kMmioWindow + 0xFFFF, 2, 0xBEEF);
  }
  std::vector<std::tuple<Board::Space, uint16_t, uint8_t>> logged;
  for (const Board::WindowWrite &write : b.window_writes()) {
    logged.emplace_back(write.space, write.offset, write.before);
  }
  // Records come in the order of the first store to each byte, and each names the window that the
  // byte itself lies in.
  EXPECT_EQ(logged, (std::vector<std::tuple<Board::Space, uint16_t, uint8_t>>{
                        {Board::Space::port_window, 0x0C10, 0x00},
                        {Board::Space::port_window, 0x0C11, 0x5A},
                        {Board::Space::mmio, 0xFFFF, 0x00},
                        {Board::Space::port_window, 0x0000, 0x00}}));
  Board::Activation again(b);
  EXPECT_TRUE(b.window_writes().empty());
  b.store(Board::kPortWindow + 0x0C11, 1, 0x01);
  ASSERT_EQ(b.window_writes().size(), 1u);
  // The new log starts from what the last step left, the 0x77 stored above, and not from the
  // profile's 0x5A.
  EXPECT_EQ(b.window_writes()[0].before, 0x77);
}

// TSC reads count like any access; the bound holds per step (per trace).
TEST_F(BoardTest, StepStopsAfterTenMillionAccesses) {
  Board &b = board();
  for (std::size_t i = 0; i < Board::kMaxStepAccesses; i++) {
    // Alternating with a port read keeps each run of TSC reads at length one, so the limit on
    // waits cannot stop the loop before the step limit.
    if (i % 2 == 0) {
      b.in8(0xB15);
    } else {
      b.rdtsc();
    }
  }
  ASSERT_EQ(trace_.accesses.size(), Board::kMaxStepAccesses);
  // One of each sort: a clock read, a port write and a memory load, all refused at the same bound.
  for (const std::function<void()> &access : std::vector<std::function<void()>>{
           [&] { b.rdtsc(); }, [&] { b.out8(0xB15, 1); }, [&] { b.load(Board::kPortWindow, 4); }}) {
    try {
      access();
      ADD_FAILURE() << "an access beyond the bound was made";
    } catch (const hwmsim::RunawayWait &stopped) {
      EXPECT_STREQ(stopped.what(), "the step made 10000000 traced accesses without ending");
    }
  }
  // The refused accesses threw before they were recorded, so the trace has not grown.
  EXPECT_EQ(trace_.accesses.size(), Board::kMaxStepAccesses);
  // Clearing the trace starts a new step, so accesses work again. The index still reads 0 and not
  // 1, so the refused write changed nothing.
  trace_.clear();
  EXPECT_EQ(b.in8(0xB15), 0) << "the refused index write reached the device";
  EXPECT_EQ(trace_.accesses.size(), 1u);
}

}  // namespace
