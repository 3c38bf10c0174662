// The fan-control block: the register map, built at compile time from its
// group rule, and the read and write of a packed 64-bit block.
//
// Block layout, byte 0 least significant: bytes 0 to 3 are single-byte
// registers; bytes 4 and 5 hold the 11-bit quantity of the word register, with
// the sub-entries' flag in bit 15; bytes 6 and 7 are the high and low nibble of
// the nibble register.
#include "HwmPortFamily.h"
#include "hw/HwmPrimitives.h"

#define HWM_PORT_FAN_FIRST_SUB_CHANNEL 8

namespace {

// A group: its head entry uses offsets B to B+6, its sub-entry k (1 to 9)
// B+3+4k to B+6+4k.
constexpr HWM_PORT_FAN_MAP_ENTRY HeadEntry(UINT8 Group) {
  CONST UINT16 B = mHwmPortFanGroupBase[Group];
  return {.Channel = Group,
          .Byte0Register = (UINT16)(B + 1),
          .Byte1Register = (UINT16)(B + 2),
          .Byte2Register = (UINT16)(B + 3),
          .FlagRegister = HWM_REGISTER_ABSENT,
          .FlagMask = 0xFFFF,
          .WordRegister = (UINT16)(B + 5),
          .WordMask = HWM_PORT_FAN_WORD_MASK,
          .Byte3Register = (UINT16)(B + 4),
          .NibbleRegister = B,
          .Reserved = 0xF00F};
}

// The flag is bit 11 of the sub-entry's own word register.
constexpr HWM_PORT_FAN_MAP_ENTRY SubEntry(UINT8 Group, UINT8 K) {
  CONST UINT16 B = mHwmPortFanGroupBase[Group];
  CONST UINT16 Word = B + 5 + 4 * K;
  return {
      .Channel = (UINT8)(HWM_PORT_FAN_FIRST_SUB_CHANNEL + HWM_PORT_FAN_SUB_ENTRIES * Group + K - 1),
      .Byte0Register = HWM_REGISTER_ABSENT,
      .Byte1Register = (UINT16)(B + 3 + 4 * K),
      .Byte2Register = HWM_REGISTER_ABSENT,
      .FlagRegister = Word,
      .FlagMask = HWM_PORT_FAN_FLAG_MASK,
      .WordRegister = Word,
      .WordMask = HWM_PORT_FAN_WORD_MASK,
      .Byte3Register = (UINT16)(B + 4 + 4 * K),
      .NibbleRegister = HWM_REGISTER_ABSENT,
      .Reserved = 0xFFFF};
}

constexpr HwmTable<HWM_PORT_FAN_MAP_ENTRY, HWM_PORT_FAN_MAP_SIZE> BuildFanControlMap() {
  HwmTable<HWM_PORT_FAN_MAP_ENTRY, HWM_PORT_FAN_MAP_SIZE> Map = {};
  UINTN Position = 0;
  for (UINT8 Group = 0; Group < HWM_PORT_FAN_GROUPS; Group++) {
    Map[Position++] = HeadEntry(Group);
    for (UINT8 K = 1; K <= HWM_PORT_FAN_SUB_ENTRIES; K++) {
      Map[Position++] = SubEntry(Group, K);
    }
  }
  return Map;
}

}  // namespace

constexpr HwmTable<HWM_PORT_FAN_MAP_ENTRY, HWM_PORT_FAN_MAP_SIZE> mHwmPortFanControlMap =
    BuildFanControlMap();

static_assert(mHwmPortFanControlMap[0] ==
              HWM_PORT_FAN_MAP_ENTRY{0, 0x0951, 0x0952, 0x0953, HWM_REGISTER_ABSENT, 0xFFFF, 0x0955,
                                     HWM_PORT_FAN_WORD_MASK, 0x0954, 0x0950, 0xF00F});
static_assert(mHwmPortFanControlMap[1] ==
              HWM_PORT_FAN_MAP_ENTRY{8, HWM_REGISTER_ABSENT, 0x0957, HWM_REGISTER_ABSENT, 0x0959,
                                     HWM_PORT_FAN_FLAG_MASK, 0x0959, HWM_PORT_FAN_WORD_MASK, 0x0958,
                                     HWM_REGISTER_ABSENT, 0xFFFF});
static_assert(mHwmPortFanControlMap[HWM_PORT_FAN_MAP_SIZE - 1] ==
              HWM_PORT_FAN_MAP_ENTRY{61, HWM_REGISTER_ABSENT, 0x0CB7, HWM_REGISTER_ABSENT, 0x0CB9,
                                     HWM_PORT_FAN_FLAG_MASK, 0x0CB9, HWM_PORT_FAN_WORD_MASK, 0x0CB8,
                                     HWM_REGISTER_ABSENT, 0xFFFF});
static_assert(HwmChannelsDistinct(mHwmPortFanControlMap));

static CONST HWM_PORT_FAN_MAP_ENTRY *FindFanControlEntry(UINT8 Channel) {
  for (CONST HWM_PORT_FAN_MAP_ENTRY &Entry : mHwmPortFanControlMap) {
    if (Entry.Channel == Channel) {
      return &Entry;
    }
  }
  return nullptr;
}

static UINT32 ReadBlockByte(UINT16 Register, UINT32 BlockByte) {
  if (Register == HWM_REGISTER_ABSENT) {
    return 0;
  }
  return PortWindowRead(HWM_WIDTH_8, Register) << (8 * BlockByte);
}

// Bytes takes block bytes 0 to 3.
static VOID WriteBlockByte(UINT16 Register, UINT32 Bytes, UINT32 BlockByte) {
  if (Register != HWM_REGISTER_ABSENT) {
    PortWindowWrite(HWM_WIDTH_8, Register, (UINT8)(Bytes >> (8 * BlockByte)));
  }
}

// A channel missing from the map reads as the block 0. The block is built as
// its two 32-bit halves: bytes 0 to 3 and bytes 4 to 7.
UINT64 PortReadFanControl(HWM_HOST_CONTEXT *Context, UINT8 Channel) {
  UINT32 Low = 0;
  UINT32 High = 0;
  CONST HWM_PORT_FAN_MAP_ENTRY *Entry = FindFanControlEntry(Channel);
  if (Entry != nullptr) {
    Low |= ReadBlockByte(Entry->Byte0Register, 0);
    Low |= ReadBlockByte(Entry->Byte1Register, 1);
    Low |= ReadBlockByte(Entry->Byte2Register, 2);
    Low |= ReadBlockByte(Entry->Byte3Register, 3);
    if (Entry->WordRegister != HWM_REGISTER_ABSENT) {
      High = PortWindowRead(HWM_WIDTH_16, Entry->WordRegister) & Entry->WordMask;
      if (Entry->FlagRegister != HWM_REGISTER_ABSENT) {
        CONST UINT32 Flag = PortWindowRead(HWM_WIDTH_16, Entry->FlagRegister) & Entry->FlagMask;
        // A mask of 0 shifts by 16, which leaves no bit of the 16-bit flag.
        High |= ((Flag >> HwmLowestSetBit(Entry->FlagMask)) & 1) << 15;
      }
    }
    if (Entry->NibbleRegister != HWM_REGISTER_ABSENT) {
      CONST UINT32 Nibbles = PortWindowRead(HWM_WIDTH_8, Entry->NibbleRegister);
      High |= (Nibbles >> 4) << 16;
      High |= (Nibbles & 0x0F) << 24;
    }
  }
  Context->Scale = 1;
  return ((UINT64)High << 32) | Low;
}

// The word register takes the whole 11-bit quantity (block bytes 4 and 5) by a
// read-modify-write that keeps its bits outside WordMask, so a block read and
// written back leaves the register as it was, flag bit included. Whatever the
// channel, the write ends by setting the update bit.
EFI_STATUS PortWriteFanControl(HWM_HOST_CONTEXT *Context, UINT8 Channel) {
  PortIndexedRead(HWM_PORT_FAN_WRITE_PREAMBLE);
  CONST UINT64 Block = Context->Value;
  CONST HWM_PORT_FAN_MAP_ENTRY *Entry = FindFanControlEntry(Channel);
  if (Entry != nullptr) {
    WriteBlockByte(Entry->Byte0Register, (UINT32)Block, 0);
    WriteBlockByte(Entry->Byte1Register, (UINT32)Block, 1);
    WriteBlockByte(Entry->Byte2Register, (UINT32)Block, 2);
    WriteBlockByte(Entry->Byte3Register, (UINT32)Block, 3);
    if (Entry->WordRegister != HWM_REGISTER_ABSENT) {
      CONST UINT32 Width = Entry->WordMask >= 0x100 ? HWM_WIDTH_16 : HWM_WIDTH_8;
      CONST UINT32 Word = (UINT32)(Block >> 32) & 0xFFFF;
      CONST UINT32 Kept = PortWindowRead(Width, Entry->WordRegister) & ~(UINT32)Entry->WordMask;
      PortWindowWrite(Width, Entry->WordRegister, Kept | (Word & Entry->WordMask));
    }
    if (Entry->NibbleRegister != HWM_REGISTER_ABSENT) {
      CONST UINT8 High = (UINT8)(Block >> 48);
      CONST UINT8 Low = (UINT8)(Block >> 56);
      PortWindowWrite(HWM_WIDTH_8, Entry->NibbleRegister, (UINT8)((High << 4) + (Low & 0x0F)));
    }
  }
  CONST UINT32 Update = PortWindowRead(HWM_WIDTH_8, HWM_PORT_FAN_UPDATE);
  PortWindowWrite(HWM_WIDTH_8, HWM_PORT_FAN_UPDATE, Update | 1);
  return EFI_SUCCESS;
}
