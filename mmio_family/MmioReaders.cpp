// Family-7 measurement readers: limit status, voltage, temperature and fan
// speed, each picking its window registers by channel.
#include "HwmMmioFamily.h"

namespace {

constexpr UINT8 FanChannelCount =
    sizeof(mHwmMmioFanCountRegisters) / sizeof(mHwmMmioFanCountRegisters[0]);

}  // namespace

UINT64 MmioReadLimitStatus(HWM_HOST_CONTEXT *Context, UINT8 Channel) {
  if (Channel >= HWM_MMIO_LIMIT_CHANNELS) {
    return HWM_VALUE_UNAVAILABLE;
  }
  UINT32 Bits =
      HwmReadLimitBits([](UINT16 Offset) { return MmioWindowRead(Offset); },
                       HWM_MMIO_LIMIT_STATUS_REGISTER, (UINT16)(HWM_MMIO_READING_BASE + Channel),
                       HwmMmioLimitHigh(Channel), HwmMmioLimitLow(Channel));
  Context->Scale = 0;
  return Bits;
}

// A 10-bit count: 8 high bits in the reading register, the 2 low bits in a
// register shared by four channels.
UINT64 MmioReadVoltage(HWM_HOST_CONTEXT *Context, UINT8 Channel) {
  if (Channel > 7) {
    return HWM_VALUE_UNAVAILABLE;
  }
  UINT16 Reading =
      Channel == 7 ? HWM_MMIO_VOLTAGE_CHANNEL7 : (UINT16)(HWM_MMIO_READING_BASE + Channel);
  UINT16 Shared = Channel < 4 ? HWM_MMIO_VOLTAGE_LOW_BITS_0_3 : HWM_MMIO_VOLTAGE_LOW_BITS_4_7;
  UINT32 High = MmioWindowRead(Reading);
  UINT32 Low = (UINT32)(MmioWindowRead(Shared) >> (2 * (Channel % 4))) & 3;
  Context->Scale = 100000;
  return High * 400 + Low * 100;
}

UINT64 MmioReadTemperature(HWM_HOST_CONTEXT *Context, UINT8 Channel) {
  UINT16 Register = (Channel >= 1 && Channel <= HWM_MMIO_TEMPERATURE_LAST_CHANNEL)
                        ? (UINT16)(HWM_MMIO_TEMPERATURE_BASE + Channel)
                        : (UINT16)HWM_MMIO_TEMPERATURE_BASE;
  UINT32 Degrees = MmioWindowRead(Register);
  Context->Scale = 10;
  return Degrees * 10;
}

// Only the whole 16-bit count 0 or 0xFFFF means no reading.
UINT64 MmioReadFanSpeed(HWM_HOST_CONTEXT *Context, UINT8 Channel) {
  CONST HWM_MMIO_FAN_COUNT &Registers =
      mHwmMmioFanCountRegisters[Channel < FanChannelCount ? Channel : 0];
  UINT32 High = MmioWindowRead(Registers.CountHigh);
  UINT32 Low = MmioWindowRead(Registers.CountLow);
  UINT32 Count = High * 256 + Low;
  Context->Scale = 1;
  if (Count == 0 || Count == 0xFFFF) {
    return 0;
  }
  return HWM_FAN_SPEED_DIVIDEND / (2 * Count);
}
