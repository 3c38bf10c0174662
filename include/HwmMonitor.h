// What both monitor families share: constants, the shapes of their readers
// and writers, the limit check and limit-pair write they do alike, and the
// helpers of their fan-control maps.
#ifndef HWM_MONITOR_H_
#define HWM_MONITOR_H_

#include "HwmHostContext.h"
#include "HwmTable.h"

// A fan-control map register field that names no register.
#define HWM_REGISTER_ABSENT 0xFFFF

// Fan speed in RPM is this dividend over twice the tachometer count.
#define HWM_FAN_SPEED_DIVIDEND 1350000u

// Readers and writers serve the channel of the request in progress, which
// the dispatch passes them. A reader sets Scale itself and returns the raw
// reading (a fan-control reader the 64-bit block), or HWM_VALUE_UNAVAILABLE
// before any access.
typedef UINT64 HWM_READER(HWM_HOST_CONTEXT *Context, UINT8 Channel);
// A writer takes the setting from Value, unconverted.
typedef EFI_STATUS HWM_WRITER(HWM_HOST_CONTEXT *Context, UINT8 Channel);

// Limit-status bits: any input outside its limits (the monitor's status
// register is not 0), this reading above its high limit, below its low limit.
#define HWM_LIMIT_ANY_OUTSIDE 0x1
#define HWM_LIMIT_ABOVE_HIGH 0x2
#define HWM_LIMIT_BELOW_LOW 0x4

// A limit pair written as 0 is written as the start-up limits: high 0xFF,
// low 0x00.
#define HWM_LIMIT_PAIR_DEFAULT 0x00FF

// A temperature setting out of range is written as its start-up contents,
// both bytes 0x7F.
#define HWM_TEMPERATURE_SETTING_DEFAULT 0x7F7F

// The fan-control block's word (bytes 4 and 5): an 11-bit quantity, and the
// sub-entries' flag in bit 15.
#define HWM_FAN_BLOCK_WORD_MASK 0x07FF
#define HWM_FAN_BLOCK_FLAG 0x8000

// The limit-status bits of one input through ReadByte(Register): the status
// register, then the reading for the high limit and the high limit, then the
// reading again for the low limit and the low limit. The reading is read once
// for each comparison, as the device may update it in between.
template <typename READ_BYTE>
inline UINT32 HwmReadLimitBits(READ_BYTE ReadByte, UINT16 Status, UINT16 Reading, UINT16 High,
                               UINT16 Low) {
  CONST UINT8 AnyOutside = ReadByte(Status);
  CONST UINT8 ForHigh = ReadByte(Reading);
  CONST UINT8 HighLimit = ReadByte(High);
  CONST UINT8 ForLow = ReadByte(Reading);
  CONST UINT8 LowLimit = ReadByte(Low);
  UINT32 Bits = 0;
  if (AnyOutside != 0) {
    Bits |= HWM_LIMIT_ANY_OUTSIDE;
  }
  if (HighLimit < ForHigh) {
    Bits |= HWM_LIMIT_ABOVE_HIGH;
  }
  if (ForLow < LowLimit) {
    Bits |= HWM_LIMIT_BELOW_LOW;
  }
  return Bits;
}

// The low byte of Value is the high limit, the next byte the low limit,
// written in that order through WriteByte(Register, Byte); 0 writes the
// start-up limits.
template <typename WRITE_BYTE>
inline VOID HwmWriteLimitPair(WRITE_BYTE WriteByte, UINT16 High, UINT16 Low, UINT64 Value) {
  UINT16 Limits = (UINT16)Value;
  if (Limits == 0) {
    Limits = HWM_LIMIT_PAIR_DEFAULT;
  }
  WriteByte(High, (UINT8)Limits);
  WriteByte(Low, (UINT8)(Limits >> 8));
}

// The lowest set bit of a fan-control map mask; 16 for a mask of 0 (the bit
// above the mask stops the scan there).
constexpr UINT32 HwmLowestSetBit(UINT16 Mask) {
  return (UINT32)__builtin_ctz((UINT32)Mask | 0x10000u);
}

static_assert(HwmLowestSetBit(0) == 16 && HwmLowestSetBit(0x0800) == 11 &&
              HwmLowestSetBit(0x70) == 4 && HwmLowestSetBit(0x8001) == 0);

// A fan-control map's search takes the first entry of a channel; distinct
// channels make it the only one.
template <typename ENTRY, UINTN N>
constexpr BOOLEAN HwmChannelsDistinct(CONST HwmTable<ENTRY, N> &Map) {
  for (UINTN I = 0; I < N; I++) {
    for (UINTN J = I + 1; J < N; J++) {
      if (Map[I].Channel == Map[J].Channel) {
        return FALSE;
      }
    }
  }
  return TRUE;
}

#endif  // HWM_MONITOR_H_
