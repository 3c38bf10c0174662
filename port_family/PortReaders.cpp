// The measurement readers: limit status, voltage, temperature and fan speed.
// Each picks its registers by channel, sets Scale and returns the raw reading.
#include "HwmPortFamily.h"
#include "hw/HwmPrimitives.h"

UINT64 PortReadLimitStatus(HWM_HOST_CONTEXT *Context, UINT8 Channel) {
  if (Channel >= HWM_PORT_LIMIT_CHANNELS) {
    return HWM_VALUE_UNAVAILABLE;
  }
  CONST UINT32 Bits = HwmReadLimitBits([](UINT16 Index) { return PortIndexedRead((UINT8)Index); },
                                       HWM_PORT_GLOBAL_STATUS, HWM_PORT_READING_BASE + Channel,
                                       HwmPortLimitHigh(Channel), HwmPortLimitLow(Channel));
  Context->Scale = 0;
  return Bits;
}

UINT64 PortReadVoltage(HWM_HOST_CONTEXT *Context, UINT8 Channel) {
  UINT8 Index;
  if (Channel < HWM_PORT_READING_CHANNELS) {
    Index = HWM_PORT_READING_BASE + Channel;
  } else if (Channel == 7) {
    Index = HWM_PORT_VOLTAGE_CHANNEL7;
  } else {
    return HWM_VALUE_UNAVAILABLE;
  }
  CONST UINT8 Count = PortIndexedRead(Index);
  Context->Scale = 100000;
  return (UINT32)Count * 100;
}

// Channels 3 and 4 have no sensor and read 0; channels outside the table use
// the registers of channel 0.
UINT64 PortReadTemperature(HWM_HOST_CONTEXT *Context, UINT8 Channel) {
  UINT8 Degrees = 0;
  if (Channel == 1) {
    Degrees = PortIndexedRead(mHwmPortTemperatureRegisters[1]);
  } else if (Channel == 2) {
    Degrees = PortIndexedRead(mHwmPortTemperatureRegisters[2]);
  } else if (Channel != 3 && Channel != 4) {
    Degrees = PortIndexedRead(mHwmPortTemperatureRegisters[0]);
  }
  Context->Scale = 10;
  return (UINT32)Degrees * 10;
}

// The counts of fans 1 and 2 follow those of fan 0 register by register.
static_assert(mHwmPortFanCountRegisters[1].CountHigh ==
                  mHwmPortFanCountRegisters[0].CountHigh + 1 &&
              mHwmPortFanCountRegisters[1].CountLow == mHwmPortFanCountRegisters[0].CountLow + 1 &&
              mHwmPortFanCountRegisters[2].CountHigh ==
                  mHwmPortFanCountRegisters[0].CountHigh + 2 &&
              mHwmPortFanCountRegisters[2].CountLow == mHwmPortFanCountRegisters[0].CountLow + 2);

// Channels 3 to 5 hold their speed as a 16-bit number in the window; the others
// hold a tachometer count, high and low byte, that is turned into a speed.
UINT64 PortReadFanSpeed(HWM_HOST_CONTEXT *Context, UINT8 Channel) {
  Context->Scale = 1;
  if (Channel >= HWM_PORT_FAN_WINDOW_FIRST_CHANNEL && Channel <= HWM_PORT_FAN_WINDOW_LAST_CHANNEL) {
    CONST UINT16 Offset =
        HWM_PORT_FAN_WINDOW_COUNT + 2 * (Channel - HWM_PORT_FAN_WINDOW_FIRST_CHANNEL);
    return PortWindowRead(HWM_WIDTH_32, Offset) & 0xFFFF;
  }
  UINT8 HighIndex = mHwmPortFanCountRegisters[0].CountHigh;
  UINT8 LowIndex = mHwmPortFanCountRegisters[0].CountLow;
  if (Channel == 1 || Channel == 2) {
    HighIndex += Channel;
    LowIndex += Channel;
  }
  CONST UINT8 High = PortIndexedRead(HighIndex);
  CONST UINT8 Low = PortIndexedRead(LowIndex);
  CONST UINT32 Count = (UINT32)High * 256 + Low;
  // An overflowed count (either byte at 0xFF) reads as a stopped fan.
  if (High == 0xFF || Low == 0xFF || Count == 0) {
    return 0;
  }
  return HWM_FAN_SPEED_DIVIDEND / (2 * Count);
}
