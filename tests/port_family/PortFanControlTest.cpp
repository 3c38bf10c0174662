// The fan-control block: reads and writes as whole traces, and the
// read-then-write-back property over every channel of the map.
#include <random>

#include "PortFixture.h"

namespace porttest {
namespace {

// Every write ends by setting bit 0 here with a read-modify-write, after the block's own
// registers, and keeps the other bits.
constexpr uint16_t kUpdate = 0x0947;
// Each write starts by reading index 0x13. A non-zero value makes that read recognisable in the
// trace; none of the data written to the window depends on it.
constexpr uint8_t kIndex13AfterBoot = 0x5A;

class PortFanControlIoTest : public PortFamilyFixture {
 protected:
  // Runs after the base fixture's constructor, so the platform already exists. Each test gets a
  // fresh fixture and with it this value again.
  PortFanControlIoTest() { PokeIndexed(0x13, kIndex13AfterBoot); }

  EFI_STATUS Read(uint8_t channel) {
    Sensor(HWM_KIND_FAN_CONTROL, channel);
    return Run(PortFamilyRead);
  }
  // The block travels in Value, which replaces the preset before the operation runs.
  EFI_STATUS Write(uint8_t channel, uint64_t block) {
    Sensor(HWM_KIND_FAN_CONTROL, channel);
    context().Value = block;
    return Run(PortFamilyWrite);
  }
};

// The word 0x0ABC splits into its low eleven bits, 0x2BC, and flag bit 11. Bytes 4 and 5 become
// 0xBC and 0x02, and the flag turns byte 5 into 0x82. The two single registers land in bytes 1 and
// 3, leaving 0 and 2 empty. The word is read twice, and the trace pins both reads.
TEST_F(PortFanControlIoTest, SubEntryReadCarriesTheFlagInBit7OfByte5) {
  PokeWindow(0x0957, 0x11);
  PokeWindow(0x0958, 0x22);
  PokeWindow(0x0959, 0xBC);
  PokeWindow(0x095A, 0x0A);
  EXPECT_EQ(Read(8), EFI_SUCCESS);
  EXPECT_EQ(lines_, Join({WindowRead(1, 0x0957, 0x11), WindowRead(1, 0x0958, 0x22),
                          WindowRead(2, 0x0959, 0x0ABC), WindowRead(2, 0x0959, 0x0ABC)}));
  EXPECT_EQ(context().Value, 0x000082BC22001100ull);
  EXPECT_EQ(context().Scale, 1u);
}

// The window register B of each group's head entry: its nibbles at B, bytes
// 0 to 3 at B+1 to B+4 and its word at B+5.
constexpr struct {
  uint8_t channel;
  // Bases are 0x30 apart within channels 0 to 2 and again within 3 to 5, but the second run starts
  // at 0x0C30, so one formula does not cover all six.
  uint16_t base;
} kHeads[] = {{0, 0x0950}, {1, 0x0980}, {2, 0x09B0}, {3, 0x0C30}, {4, 0x0C60}, {5, 0x0C90}};

// The nibble register is read last: 0xA5 puts its high nibble 0x0A in byte 6 and its low nibble
// 0x05 in byte 7. The word 0xFFFF is cut to 0x07FF, and unlike in a sub-entry its bit 11 does not
// appear in byte 5.
TEST_F(PortFanControlIoTest, EveryHeadEntryReadTakesElevenBitsAndTheNibbles) {
  const uint8_t bytes[] = {0xA5, 0x01, 0x02, 0x03, 0x04, 0xFF, 0xFF};
  for (const auto &head : kHeads) {
    SCOPED_TRACE(testing::Message() << "channel " << int(head.channel));
    const uint16_t b = head.base;
    for (uint16_t i = 0; i < sizeof bytes; i++) {
      PokeWindow(b + i, bytes[i]);
    }
    EXPECT_EQ(Read(head.channel), EFI_SUCCESS);
    EXPECT_EQ(lines_, Join({WindowRead(1, b + 1, 0x01), WindowRead(1, b + 2, 0x02),
                            WindowRead(1, b + 3, 0x03), WindowRead(1, b + 4, 0x04),
                            WindowRead(2, b + 5, 0xFFFF), WindowRead(1, b, 0xA5)}));
    EXPECT_EQ(context().Value, 0x050A07FF04030201ull);
  }
}

TEST_F(PortFanControlIoTest, ChannelsAtTheEndsOfTheMapRead) {
  PokeWindow(0x0C90, 0x3C);
  EXPECT_EQ(Read(5), EFI_SUCCESS);
  EXPECT_EQ(lines_, Join({WindowRead(1, 0x0C91, 0x00), WindowRead(1, 0x0C92, 0x00),
                          WindowRead(1, 0x0C93, 0x00), WindowRead(1, 0x0C94, 0x00),
                          WindowRead(2, 0x0C95, 0x0000), WindowRead(1, 0x0C90, 0x3C)}));
  EXPECT_EQ(context().Value, 0x0C03000000000000ull);

  PokeWindow(0x0CB7, 0x77);
  PokeWindow(0x0CB8, 0x88);
  PokeWindow(0x0CB9, 0x99);
  // Makes the word 0xF799, with bits 12 to 15 set and the flag clear. Those four bits are dropped
  // and byte 5 is plain 0x07.
  PokeWindow(0x0CBA, 0xF7);
  EXPECT_EQ(Read(61), EFI_SUCCESS);
  EXPECT_EQ(lines_, Join({WindowRead(1, 0x0CB7, 0x77), WindowRead(1, 0x0CB8, 0x88),
                          WindowRead(2, 0x0CB9, 0xF799), WindowRead(2, 0x0CB9, 0xF799)}));
  EXPECT_EQ(context().Value, 0x0000079988007700ull);
}

// Channels 6 and 7 fall in the gap between the heads and channel 8; 62 and 255 lie past the end.
// Such a read succeeds without any access, and Scale is preset anew each time to prove that it is
// stored as 1.
TEST_F(PortFanControlIoTest, ChannelOutsideTheMapReadsZero) {
  for (uint8_t channel : {6, 7, 62, 255}) {
    context().Scale = kPresetScale;
    EXPECT_EQ(Read(channel), EFI_SUCCESS) << int(channel);
    EXPECT_EQ(lines_, Lines{}) << int(channel);
    EXPECT_EQ(context().Value, 0u) << int(channel);
    EXPECT_EQ(context().Scale, 1u) << int(channel);
  }
}

// The word register takes bits 0 to 10 of the block word and keeps its other
// bits, the flag bit 11 among them, by a read-modify-write at 2 bytes.
TEST_F(PortFanControlIoTest, SubEntryWriteStoresTheElevenBitWordAndKeepsTheFlag) {
  PokeWindow(0x0959, 0xBC);
  PokeWindow(0x095A, 0x0A);
  PokeWindow(kUpdate, 0x80);
  // Only bytes 1, 3, 4 and 5 of the block are used. The word 0x8234 gives 0x234, joined with
  // 0x0800 kept from the register: 0x0A34. Bit 7 of byte 5 is not written back as the flag.
  EXPECT_EQ(Write(8, 0xFFFF82345566AA77ull), EFI_SUCCESS);
  EXPECT_EQ(lines_, Join({IndexedRead(0x13, kIndex13AfterBoot), WindowWrite(1, 0x0957, 0xAA),
                          WindowWrite(1, 0x0958, 0x55), WindowRead(2, 0x0959, 0x0ABC),
                          WindowWrite(2, 0x0959, 0x0A34), WindowRead(1, kUpdate, 0x80),
                          WindowWrite(1, kUpdate, 0x81)}));
}

// Starting from 0xF800, the word shows both halves of the merge: the five upper bits stay and
// 0x603 fills the rest, giving 0xFE03. The nibble register is written whole, without a read, from
// the low nibbles of bytes 6 and 7: 0x1A and 0x35 make 0xA5.
TEST_F(PortFanControlIoTest, EveryHeadEntryWriteSpreadsTheBlock) {
  for (const auto &head : kHeads) {
    SCOPED_TRACE(testing::Message() << "channel " << int(head.channel));
    const uint16_t b = head.base;
    PokeWindow(b + 5, 0x00);
    PokeWindow(b + 6, 0xF8);
    PokeWindow(kUpdate, 0x00);
    EXPECT_EQ(Write(head.channel, 0x351A0603D4C3B2A1ull), EFI_SUCCESS);
    EXPECT_EQ(lines_, Join({IndexedRead(0x13, kIndex13AfterBoot), WindowWrite(1, b + 1, 0xA1),
                            WindowWrite(1, b + 2, 0xB2), WindowWrite(1, b + 3, 0xC3),
                            WindowWrite(1, b + 4, 0xD4), WindowRead(2, b + 5, 0xF800),
                            WindowWrite(2, b + 5, 0xFE03), WindowWrite(1, b, 0xA5),
                            WindowRead(1, kUpdate, 0x00), WindowWrite(1, kUpdate, 0x01)}));
  }
}

// Even with no entry to program, the write reports success, reads index 0x13 and turns 0x5A into
// 0x5B at the update register.
TEST_F(PortFanControlIoTest, ChannelOutsideTheMapOnlyRaisesTheUpdateBit) {
  for (uint8_t channel : {6, 7, 62, 255}) {
    PokeWindow(kUpdate, 0x5A);
    EXPECT_EQ(Write(channel, 0x0123456789ABCDEFull), EFI_SUCCESS) << int(channel);
    EXPECT_EQ(lines_, Join({IndexedRead(0x13, kIndex13AfterBoot), WindowRead(1, kUpdate, 0x5A),
                            WindowWrite(1, kUpdate, 0x5B)}))
        << int(channel);
  }
}

// Reading a block and writing it back leaves the whole window as it was,
// apart from the update bit, on every channel of the map and random register
// contents.
TEST_F(PortFanControlIoTest, ReadThenWriteBackKeepsTheWindow) {
  constexpr uint16_t kFirst = 0x0900;
  constexpr uint16_t kLast = 0x0CFF;
  constexpr int kRounds = 8;
  // The fixed seed gives the same register contents on every run, so a failure can be reproduced.
  std::mt19937 random(20261222);
  unsigned written = 0;
  for (const HWM_PORT_FAN_MAP_ENTRY &entry : mHwmPortFanControlMap) {
    for (int round = 0; round < kRounds; round++) {
      for (uint32_t offset = kFirst; offset <= kLast; offset++) {
        PokeWindow(offset, static_cast<uint8_t>(random()));
      }
      // Covers the full 16-bit offset range, so a stray write outside the randomised part shows
      // too. It is taken before the read, which therefore may not change anything either.
      std::vector<uint8_t> before(0x10000);
      // The counter is 32 bits wide because a 16-bit one would wrap before reaching 0x10000 and
      // never end the loop.
      for (uint32_t offset = 0; offset < before.size(); offset++) {
        before[offset] = PeekWindow(offset);
      }
      // A head block of exactly the unavailable marker is refused and has
      // nothing to write back.
      if (Read(entry.Channel) != EFI_SUCCESS) {
        continue;
      }
      ASSERT_EQ(Write(entry.Channel, context().Value), EFI_SUCCESS);
      written++;
      // The one difference a write-back is allowed to make.
      before[kUpdate] |= 0x01;
      for (uint32_t offset = 0; offset < before.size(); offset++) {
        ASSERT_EQ(PeekWindow(offset), before[offset])
            << "channel " << int(entry.Channel) << " offset " << hex(offset, 4);
      }
    }
  }
  // A refused read skips its round and leaves the count short, so this holds only if every round
  // really wrote its block back.
  EXPECT_EQ(written, HWM_PORT_FAN_MAP_SIZE * kRounds);
}

}  // namespace
}  // namespace porttest
