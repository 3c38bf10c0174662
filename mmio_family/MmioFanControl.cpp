// The family-7 fan-control block: its register map, generated from the
// groups' registers at compile time, and the block read and gated write.
#include "HwmMmioFamily.h"
#include "HwmMmioFanControl.h"

#define ABSENT HWM_REGISTER_ABSENT

namespace {

constexpr UINT8 FanGroupCount = sizeof(mHwmMmioFanGroups) / sizeof(mHwmMmioFanGroups[0]);
constexpr UINT8 PageTwoEntries = 3;
constexpr UINT8 PageThreeEntries = 6;
constexpr UINT8 EntriesPerGroup = 1 + PageTwoEntries + PageThreeEntries;

static_assert(FanGroupCount * EntriesPerGroup == HWM_MMIO_FAN_MAP_ENTRIES);

constexpr HWM_MMIO_FAN_MAP_ENTRY HeadEntry(UINT8 Group) {
  CONST HWM_MMIO_FAN_GROUP &G = mHwmMmioFanGroups[Group];
  return {.Channel = Group,
          .GateRegister = G.Gate,
          .GateMask = 0xC0,
          .Byte0Register = G.Base,
          .Byte1Register = (UINT16)(G.Base + 1),
          .Byte2Register = (UINT16)(G.Base + 2),
          .FlagRegister = ABSENT,
          .FlagMask = 0xFF,
          .WordRegister = (UINT16)(G.Base + 4),
          .WordLowRegister =
              (UINT16)(HWM_MMIO_FAN_HEAD_WORD_LOW_BASE + HWM_MMIO_FAN_GROUP_STRIDE * Group),
          .WordLowMask = 0x70,
          .Byte3Register = (UINT16)(G.Base + 3),
          .Byte6Register = (UINT16)(G.Base + 5),
          .Byte7Register = G.Gate,
          .Byte7Mask = 0x3A};
}

// Register R+2 holds the low word bits (0-2), the flag (3) and the gate (7).
constexpr HWM_MMIO_FAN_MAP_ENTRY PageTwoEntry(UINT8 Group, UINT8 J) {
  UINT16 R = (UINT16)(HWM_MMIO_FAN_PAGE2_BASE + HWM_MMIO_FAN_GROUP_STRIDE * Group + 4 * J);
  return {.Channel = (UINT8)(6 + 9 * Group + J),
          .GateRegister = (UINT16)(R + 2),
          .GateMask = 0x80,
          .Byte0Register = ABSENT,
          .Byte1Register = R,
          .Byte2Register = ABSENT,
          .FlagRegister = (UINT16)(R + 2),
          .FlagMask = 0x08,
          .WordRegister = (UINT16)(R + 1),
          .WordLowRegister = (UINT16)(R + 2),
          .WordLowMask = 0x07,
          .Byte3Register = (UINT16)(R + 3),
          .Byte6Register = ABSENT,
          .Byte7Register = ABSENT,
          .Byte7Mask = 0xFF};
}

// Neighbouring sub-entries share a register for their low word bits and flag,
// the even one in bits 0-3, the odd one in bits 4-7; all six share the gate
// register, one bit each.
constexpr HWM_MMIO_FAN_MAP_ENTRY PageThreeEntry(UINT8 Group, UINT8 K) {
  UINT16 P = (UINT16)(HWM_MMIO_FAN_PAGE3_BASE + HWM_MMIO_FAN_GROUP_STRIDE * Group);
  UINT16 Shared = (UINT16)(P + 0x0D + K / 2);
  BOOLEAN Odd = (K % 2) != 0;
  return {.Channel = (UINT8)(9 + 9 * Group + K),
          .GateRegister = (UINT16)(P + 0x0C),
          .GateMask = (UINT8)(1u << K),
          .Byte0Register = ABSENT,
          .Byte1Register = (UINT16)(P + 2 * K),
          .Byte2Register = ABSENT,
          .FlagRegister = Shared,
          .FlagMask = (UINT8)(Odd ? 0x80 : 0x08),
          .WordRegister = (UINT16)(P + 2 * K + 1),
          .WordLowRegister = Shared,
          .WordLowMask = (UINT8)(Odd ? 0x70 : 0x07),
          .Byte3Register = (UINT16)(mHwmMmioFanGroups[Group].Byte3Base + K),
          .Byte6Register = ABSENT,
          .Byte7Register = ABSENT,
          .Byte7Mask = 0xFF};
}

constexpr HwmTable<HWM_MMIO_FAN_MAP_ENTRY, HWM_MMIO_FAN_MAP_ENTRIES> BuildFanControlMap() {
  HwmTable<HWM_MMIO_FAN_MAP_ENTRY, HWM_MMIO_FAN_MAP_ENTRIES> Map{};
  for (UINT8 Group = 0; Group < FanGroupCount; Group++) {
    UINTN Head = (UINTN)EntriesPerGroup * Group;
    Map[Head] = HeadEntry(Group);
    for (UINT8 J = 0; J < PageTwoEntries; J++) {
      Map[Head + 1 + J] = PageTwoEntry(Group, J);
    }
    for (UINT8 K = 0; K < PageThreeEntries; K++) {
      Map[Head + 1 + PageTwoEntries + K] = PageThreeEntry(Group, K);
    }
  }
  return Map;
}

}  // namespace

constexpr HwmTable<HWM_MMIO_FAN_MAP_ENTRY, HWM_MMIO_FAN_MAP_ENTRIES> mHwmMmioFanControlMap =
    BuildFanControlMap();

namespace {

constexpr CONST HWM_MMIO_FAN_MAP_ENTRY *FindEntry(UINT8 Channel) {
  for (CONST HWM_MMIO_FAN_MAP_ENTRY &Entry : mHwmMmioFanControlMap) {
    if (Entry.Channel == Channel) {
      return &Entry;
    }
  }
  return nullptr;
}

// The write clears block byte 6 through Byte6Register whenever it writes
// Byte2Register, and reads Byte2Register whenever it stores byte 6.
constexpr BOOLEAN ByteTwoAndSixPaired() {
  for (CONST HWM_MMIO_FAN_MAP_ENTRY &Entry : mHwmMmioFanControlMap) {
    if ((Entry.Byte2Register == ABSENT) != (Entry.Byte6Register == ABSENT)) {
      return FALSE;
    }
  }
  return TRUE;
}

static_assert(HwmChannelsDistinct(mHwmMmioFanControlMap));
static_assert(ByteTwoAndSixPaired());
static_assert(*FindEntry(0) == HWM_MMIO_FAN_MAP_ENTRY{.Channel = 0,
                                                      .GateRegister = 0x015,
                                                      .GateMask = 0xC0,
                                                      .Byte0Register = 0x060,
                                                      .Byte1Register = 0x061,
                                                      .Byte2Register = 0x062,
                                                      .FlagRegister = ABSENT,
                                                      .FlagMask = 0xFF,
                                                      .WordRegister = 0x064,
                                                      .WordLowRegister = 0x21C,
                                                      .WordLowMask = 0x70,
                                                      .Byte3Register = 0x063,
                                                      .Byte6Register = 0x065,
                                                      .Byte7Register = 0x015,
                                                      .Byte7Mask = 0x3A});
static_assert(*FindEntry(6) == HWM_MMIO_FAN_MAP_ENTRY{.Channel = 6,
                                                      .GateRegister = 0x212,
                                                      .GateMask = 0x80,
                                                      .Byte0Register = ABSENT,
                                                      .Byte1Register = 0x210,
                                                      .Byte2Register = ABSENT,
                                                      .FlagRegister = 0x212,
                                                      .FlagMask = 0x08,
                                                      .WordRegister = 0x211,
                                                      .WordLowRegister = 0x212,
                                                      .WordLowMask = 0x07,
                                                      .Byte3Register = 0x213,
                                                      .Byte6Register = ABSENT,
                                                      .Byte7Register = ABSENT,
                                                      .Byte7Mask = 0xFF});
static_assert(*FindEntry(59) == HWM_MMIO_FAN_MAP_ENTRY{.Channel = 59,
                                                       .GateRegister = 0x36C,
                                                       .GateMask = 0x20,
                                                       .Byte0Register = ABSENT,
                                                       .Byte1Register = 0x36A,
                                                       .Byte2Register = ABSENT,
                                                       .FlagRegister = 0x36F,
                                                       .FlagMask = 0x80,
                                                       .WordRegister = 0x36B,
                                                       .WordLowRegister = 0x36F,
                                                       .WordLowMask = 0x70,
                                                       .Byte3Register = 0x39B,
                                                       .Byte6Register = ABSENT,
                                                       .Byte7Register = ABSENT,
                                                       .Byte7Mask = 0xFF});

BOOLEAN Present(UINT16 Register) { return Register != ABSENT; }

UINT8 BlockByte(UINT64 Block, UINT8 Index) { return (UINT8)(Block >> (8 * Index)); }

}  // namespace

// The block is built as its two 32-bit halves: bytes 0 to 3 and bytes 4 to 7.
UINT64 MmioReadFanControl(HWM_HOST_CONTEXT *Context, UINT8 Channel) {
  UINT32 Low = 0;
  UINT32 High = 0;
  CONST HWM_MMIO_FAN_MAP_ENTRY *Entry = FindEntry(Channel);
  if (Entry != nullptr) {
    CONST UINT16 ByteRegisters[4] = {Entry->Byte0Register, Entry->Byte1Register,
                                     Entry->Byte2Register, Entry->Byte3Register};
    for (UINT8 Index = 0; Index < 4; Index++) {
      if (Present(ByteRegisters[Index])) {
        Low |= (UINT32)MmioWindowRead(ByteRegisters[Index]) << (8 * Index);
      }
    }
    if (Present(Entry->WordRegister)) {
      UINT32 Word = MmioWindowRead(Entry->WordRegister);
      if (Present(Entry->WordLowRegister)) {
        UINT32 Low3 = MmioWindowRead(Entry->WordLowRegister);
        Word = (Word << 3) | ((Low3 & Entry->WordLowMask) >> HwmLowestSetBit(Entry->WordLowMask));
      } else {
        Word &= 0x7F;
      }
      High = Word;
      if (Present(Entry->FlagRegister)) {
        UINT32 Flag = MmioWindowRead(Entry->FlagRegister);
        Flag = (Flag & Entry->FlagMask) >> HwmLowestSetBit(Entry->FlagMask);
        High |= (Flag & 1) << 15;
      }
    }
    if (Present(Entry->Byte6Register)) {
      High |= (UINT32)(MmioWindowRead(Entry->Byte6Register) & 0x1F) << 16;
    }
    if (Present(Entry->Byte7Register)) {
      UINT32 Byte7 = MmioWindowRead(Entry->Byte7Register);
      High |= (((Byte7 >> 3) & 7) | ((Byte7 & 2) << 2)) << 24;
    }
  }
  Context->Scale = 1;
  return ((UINT64)High << 32) | Low;
}

// The block goes in between clearing and setting the gate bits. Byte 6 is
// stored only when Byte2Register reads non-zero after byte 2 is written.
EFI_STATUS MmioWriteFanControl(HWM_HOST_CONTEXT *Context, UINT8 Channel) {
  CONST HWM_MMIO_FAN_MAP_ENTRY *Entry = FindEntry(Channel);
  if (Entry == nullptr) {
    return EFI_SUCCESS;
  }
  UINT64 Block = Context->Value;
  if (Present(Entry->GateRegister)) {
    MmioWindowUpdate(Entry->GateRegister, (UINT8)~Entry->GateMask, 0);
  }
  if (Present(Entry->Byte0Register)) {
    MmioWindowWrite(Entry->Byte0Register, BlockByte(Block, 0));
  }
  if (Present(Entry->Byte1Register)) {
    MmioWindowWrite(Entry->Byte1Register, BlockByte(Block, 1));
  }
  if (Present(Entry->Byte2Register)) {
    MmioWindowWrite(Entry->Byte2Register, BlockByte(Block, 2));
    MmioWindowUpdate(Entry->Byte6Register, 0xE0, 0);
  }
  if (Present(Entry->Byte3Register)) {
    MmioWindowWrite(Entry->Byte3Register, BlockByte(Block, 3));
  }
  if (Present(Entry->WordRegister)) {
    UINT8 Byte4 = BlockByte(Block, 4);
    UINT8 Byte5 = BlockByte(Block, 5);
    if (Present(Entry->WordLowRegister)) {
      // W bits 3 to 10 go back to the register they were read from.
      UINT32 Word = Byte4 | ((UINT32)Byte5 << 8);
      MmioWindowWrite(Entry->WordRegister, (UINT8)((Word >> 3) & 0xFF));
      MmioWindowUpdate(Entry->WordLowRegister, (UINT8)~Entry->WordLowMask,
                       (UINT8)((Byte4 & 7u) << HwmLowestSetBit(Entry->WordLowMask)));
    } else {
      MmioWindowUpdate(Entry->WordRegister, 0x80, (UINT8)(Byte4 & 0x7F));
    }
    if (Present(Entry->FlagRegister)) {
      MmioWindowUpdate(Entry->FlagRegister, (UINT8)~Entry->FlagMask,
                       (UINT8)((UINT32)(Byte5 >> 7) << HwmLowestSetBit(Entry->FlagMask)));
    }
  }
  if (Present(Entry->Byte6Register)) {
    UINT8 Byte6 = MmioWindowRead(Entry->Byte6Register);
    UINT8 Formed = (UINT8)((Byte6 & 0xE0) | (BlockByte(Block, 6) & 0x1F));
    if (MmioWindowRead(Entry->Byte2Register) != 0) {
      MmioWindowWrite(Entry->Byte6Register, Formed);
    }
  }
  if (Present(Entry->Byte7Register)) {
    UINT8 Byte7 = BlockByte(Block, 7);
    MmioWindowUpdate(Entry->Byte7Register, (UINT8)~Entry->Byte7Mask,
                     (UINT8)(((Byte7 & 7) << 3) | ((Byte7 & 8) >> 2)));
  }
  if (Present(Entry->GateRegister)) {
    MmioWindowUpdate(Entry->GateRegister, 0xFF, Entry->GateMask);
  }
  return EFI_SUCCESS;
}
