// The family-7 fan-control block: the worked examples of the register map as
// traces, the mended word write, and a read-then-write-back property over
// all 60 map channels on random register contents.
#include <gtest/gtest.h>

#include <random>

#include "MmioFixture.h"
#include "mmio_family/HwmMmioFamily.h"
#include "mmio_family/HwmMmioFanControl.h"

namespace hwmtest {
namespace {

using FanControlTest = MmioFamilyTest;

constexpr char kChannel0Board[] = "060=11 061=22 062=33 063=44 064=55 21c=5d 065=e7 015=fa";
constexpr UINT64 kChannel0Block = 0x0F0702AD44332211ULL;

// The head entry of each group: its gate (also byte 7), its base B (bytes 0
// to 3 at B to B+3, the word at B+4, byte 6 at B+5) and its word low bits.
struct HeadRegisters {
  UINT8 channel;
  uint16_t gate;
  uint16_t base;
  uint16_t word_low;
};

constexpr HeadRegisters kHeads[] = {
    {0, 0x015, 0x060, 0x21C}, {1, 0x016, 0x068, 0x22C}, {2, 0x017, 0x070, 0x23C},
    {3, 0x07F, 0x078, 0x24C}, {4, 0x0A7, 0x0A0, 0x25C}, {5, 0x0AF, 0x0A8, 0x26C},
};

// The registers of channel 0's worked example, at each group's own
// registers, read back as the same block and in the same order.
TEST_F(FanControlTest, EveryHeadEntryReadsItsOwnRegistersInMapOrder) {
  for (const HeadRegisters &head : kHeads) {
    SCOPED_TRACE(testing::Message() << "channel " << int(head.channel));
    const uint16_t b = head.base;
    const std::pair<uint16_t, uint8_t> contents[] = {
        {b, 0x11},     {b + 1, 0x22},         {b + 2, 0x33}, {b + 3, 0x44},
        {b + 4, 0x55}, {head.word_low, 0x5D}, {b + 5, 0xE7}, {head.gate, 0xFA},
    };
    Lines reads;
    for (const auto &[offset, value] : contents) {
      Platform().poke(hwmsim::Board::Space::mmio, offset, value);
      reads.push_back(Rd(offset, value));
    }
    Outcome outcome = Read(HWM_KIND_FAN_CONTROL, head.channel);
    EXPECT_EQ(outcome.status, EFI_SUCCESS);
    EXPECT_EQ(outcome.value, kChannel0Block);
    EXPECT_EQ(outcome.scale, 1u);
    ExpectHeld(outcome, reads);
  }
}

// On a blank window: the gate is cleared, bytes 0 to 3 and W bits 3 to 10
// written, the low bits and byte 6 (byte 2 is not 0) stored, then byte 7
// and the gate set in the gate register.
TEST_F(FanControlTest, EveryHeadEntryWritesItsOwnRegisters) {
  constexpr UINT64 kBlock = 0x0D17032DD4C3B2A1ULL;
  for (const HeadRegisters &head : kHeads) {
    SCOPED_TRACE(testing::Message() << "channel " << int(head.channel));
    Boot(hwmsim::blank_profile());
    const uint16_t b = head.base;
    const uint16_t g = head.gate;
    Outcome outcome = Write(HWM_KIND_FAN_CONTROL, head.channel, kBlock);
    EXPECT_EQ(outcome.status, EFI_SUCCESS);
    ExpectHeld(outcome,
               {Rd(g, 0x00), Wr(g, 0x00), Wr(b, 0xA1), Wr(b + 1, 0xB2), Wr(b + 2, 0xC3),
                Rd(b + 5, 0x00), Wr(b + 5, 0x00), Wr(b + 3, 0xD4), Wr(b + 4, 0x65),
                Rd(head.word_low, 0x00), Wr(head.word_low, 0x50), Rd(b + 5, 0x00), Rd(b + 2, 0xC3),
                Wr(b + 5, 0x17), Rd(g, 0x00), Wr(g, 0x2A), Rd(g, 0x2A), Wr(g, 0xEA)});
  }
}

// The word register gets W bits 3 to 10 back, so 0x064 keeps its top bits;
// the gate register goes 0xFA, 0x3A, 0x3A (byte 7 as it was), 0xFA.
TEST_F(FanControlTest, Channel0WriteBackLeavesEveryRegisterAsItWas) {
  Poke(kChannel0Board);
  Outcome outcome = Write(HWM_KIND_FAN_CONTROL, 0, kChannel0Block);
  EXPECT_EQ(outcome.status, EFI_SUCCESS);
  ExpectHeld(outcome, Expand("r015:fa w015:3a w060:11 w061:22 w062:33 r065:e7 w065:e0 w063:44 "
                             "w064:55 r21c:5d w21c:5d r065:e0 r062:33 w065:e7 r015:3a w015:3a "
                             "r015:3a w015:fa"));
  EXPECT_EQ(Peek(0x064), 0x55);
}

TEST_F(FanControlTest, Channel0ByteTwoZeroLeavesByteSixCleared) {
  Poke("065=ff 015=00");
  Outcome outcome = Write(HWM_KIND_FAN_CONTROL, 0, 0x001F000000000000ULL);
  EXPECT_EQ(outcome.status, EFI_SUCCESS);
  ExpectHeld(outcome, Expand("r015:00 w015:00 w060:00 w061:00 w062:00 r065:ff w065:e0 w063:00 "
                             "w064:00 r21c:00 w21c:00 r065:e0 r062:00 r015:00 w015:00 "
                             "r015:00 w015:c0"));
  EXPECT_EQ(Peek(0x065), 0xE0);
}

// Register 0x212 holds the low word bits, the flag and the gate.
TEST_F(FanControlTest, Channel6PageTwoEntryReadsAndWritesBack) {
  Poke("210=77 211=1a 212=8d 213=99");
  Outcome read = Read(HWM_KIND_FAN_CONTROL, 6);
  EXPECT_EQ(read.value, 0x000080D599007700ULL);
  ExpectHeld(read, Expand("r210:77 r213:99 r211:1a r212:8d r212:8d"));
  Outcome write = Write(HWM_KIND_FAN_CONTROL, 6, read.value);
  ExpectHeld(write, Expand("r212:8d w212:0d w210:77 w213:99 w211:1a r212:0d w212:0d r212:0d "
                           "w212:0d r212:0d w212:8d"));
}

// Channel 10 is the odd sub-entry k = 1 of group 0: bits 4 to 7 of 0x31D and
// bit 1 of 0x31C. Its write-back stores W bits 3 to 10, 0x21, not 0x01.
TEST_F(FanControlTest, Channel10PageThreeOddEntryKeepsItsWordOnWriteBack) {
  Poke("312=5a 313=21 31c=ff 31d=b5 371=c3");
  Outcome read = Read(HWM_KIND_FAN_CONTROL, 10);
  EXPECT_EQ(read.value, 0x0000810BC3005A00ULL);
  ExpectHeld(read, Expand("r312:5a r371:c3 r313:21 r31d:b5 r31d:b5"));
  Outcome write = Write(HWM_KIND_FAN_CONTROL, 10, read.value);
  ExpectHeld(write, Expand("r31c:ff w31c:fd w312:5a w371:c3 w313:21 r31d:b5 w31d:b5 r31d:b5 "
                           "w31d:b5 r31c:fd w31c:ff"));
}

TEST_F(FanControlTest, ChannelsWithoutSensorsWorkThroughTheMap) {
  Poke("0a8=01 0a9=02 0aa=03 0ab=04 0ac=08 26c=30 0ad=1f 0af=0a");
  Outcome head5 = Read(HWM_KIND_FAN_CONTROL, 5);
  EXPECT_EQ(head5.value, 0x091F004304030201ULL);
  Poke("36a=12 36b=80 36f=f0 39b=34");
  Outcome last = Read(HWM_KIND_FAN_CONTROL, 59);
  EXPECT_EQ(last.value, 0x0000840734001200ULL);
  ExpectHeld(last, Expand("r36a:12 r39b:34 r36b:80 r36f:f0 r36f:f0"));
}

TEST_F(FanControlTest, Channel60ReadsZeroAndWritesNothing) {
  Outcome read = Read(HWM_KIND_FAN_CONTROL, 60);
  EXPECT_EQ(read.status, EFI_SUCCESS);
  EXPECT_EQ(read.value, 0u);
  EXPECT_EQ(read.scale, 1u);
  ExpectHeld(read, {});
  Outcome write = Write(HWM_KIND_FAN_CONTROL, 60, ~0ULL);
  EXPECT_EQ(write.status, EFI_SUCCESS);
  ExpectHeld(write, {});
}

// Exactly 0x00000000FFFFFFFE is the unavailable reading; with a high half it
// is a block like any other.
TEST_F(FanControlTest, BlockReadingAsUnavailableIsRefused) {
  Poke("060=fe 061=ff 062=ff 063=ff");
  Outcome refused = Read(HWM_KIND_FAN_CONTROL, 0);
  EXPECT_EQ(refused.status, EFI_UNSUPPORTED);
  EXPECT_EQ(refused.value, kSentinelValue);
  Poke("065=01");
  Outcome stored = Read(HWM_KIND_FAN_CONTROL, 0);
  EXPECT_EQ(stored.status, EFI_SUCCESS);
  EXPECT_EQ(stored.value, 0x00010000FFFFFFFEULL);
}

// Any block read and written back leaves the whole window as it was, but for
// the entry's gate bits, which end set, and block byte 6, which stays cleared
// when byte 2 is 0.
TEST_F(FanControlTest, ReadThenWriteBackRestoresEveryChannelOnRandomRegisters) {
  std::mt19937 random(20261222);
  std::uniform_int_distribution<int> byte(0, 255);
  for (const HWM_MMIO_FAN_MAP_ENTRY &entry : mHwmMmioFanControlMap) {
    for (int round = 0; round < 4; round++) {
      SCOPED_TRACE(testing::Message() << "channel " << int(entry.Channel) << " round " << round);
      std::vector<uint8_t> before(hwmsim::kWindowBytes);
      for (uint32_t offset = 0; offset < 0x400; offset++) {
        before[offset] = static_cast<uint8_t>(byte(random));
      }
      if (round == 0 && entry.Byte2Register != HWM_REGISTER_ABSENT) {
        before[entry.Byte2Register] = 0;
      }
      for (uint32_t offset = 0; offset < 0x400; offset++) {
        Platform().poke(hwmsim::Board::Space::mmio, offset, before[offset]);
      }
      Outcome read = Read(HWM_KIND_FAN_CONTROL, entry.Channel);
      if (read.status != EFI_SUCCESS) {
        continue;
      }
      std::vector<uint8_t> expected = before;
      expected[entry.GateRegister] |= entry.GateMask;
      if (entry.Byte2Register != HWM_REGISTER_ABSENT && ((read.value >> 16) & 0xFF) == 0) {
        expected[entry.Byte6Register] &= 0xE0;
      }
      Outcome write = Write(HWM_KIND_FAN_CONTROL, entry.Channel, read.value);
      ASSERT_EQ(write.status, EFI_SUCCESS);
      EXPECT_TRUE(read.violations.empty() && write.violations.empty());
      for (uint32_t offset = 0; offset < hwmsim::kWindowBytes; offset++) {
        ASSERT_EQ(Peek(offset), expected[offset]) << "window offset " << std::hex << offset;
      }
    }
  }
}

}  // namespace
}  // namespace hwmtest
