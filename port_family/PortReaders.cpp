// The measurement readers: limit status, voltage, temperature and fan speed.
// Each picks its registers by channel, sets Scale and returns the raw reading.
#include "HwmPortFamily.h"
#include "hw/HwmPrimitives.h"

#define HWM_PORT_LIMIT_STATUS_CHANNELS 7
#define HWM_PORT_GLOBAL_STATUS 0x02
#define HWM_PORT_READING_BASE 0x20
#define HWM_PORT_LIMIT_BASE 0x30
// Voltage channel 7 is wired to index 0x28; 0x27 is not a voltage input.
#define HWM_PORT_VOLTAGE_CHANNEL7 0x28
#define HWM_PORT_FAN_WINDOW_COUNT 0x0C10

UINT32 PortReadLimitStatus(HWM_HOST_CONTEXT *Context) {
  CONST UINT8 Channel = PortChannel(Context);
  if (Channel >= HWM_PORT_LIMIT_STATUS_CHANNELS) {
    return (UINT32)HWM_VALUE_UNAVAILABLE;
  }
  CONST UINT8 Reading = HWM_PORT_READING_BASE + Channel;
  CONST UINT8 HighIndex = HWM_PORT_LIMIT_BASE + 2 * Channel;
  // The reading is read once for each comparison, as the device may update it
  // in between.
  CONST UINT8 Status = PortIndexedRead(HWM_PORT_GLOBAL_STATUS);
  CONST UINT8 ReadingForHigh = PortIndexedRead(Reading);
  CONST UINT8 HighLimit = PortIndexedRead(HighIndex);
  CONST UINT8 ReadingForLow = PortIndexedRead(Reading);
  CONST UINT8 LowLimit = PortIndexedRead(HighIndex + 1);
  Context->Scale = 0;
  UINT32 Bits = 0;
  if (Status != 0) {
    Bits |= 1u << 0;
  }
  if (HighLimit < ReadingForHigh) {
    Bits |= 1u << 1;
  }
  if (ReadingForLow < LowLimit) {
    Bits |= 1u << 2;
  }
  return Bits;
}

UINT32 PortReadVoltage(HWM_HOST_CONTEXT *Context) {
  CONST UINT8 Channel = PortChannel(Context);
  UINT8 Index;
  if (Channel < 7) {
    Index = HWM_PORT_READING_BASE + Channel;
  } else if (Channel == 7) {
    Index = HWM_PORT_VOLTAGE_CHANNEL7;
  } else {
    return (UINT32)HWM_VALUE_UNAVAILABLE;
  }
  CONST UINT8 Count = PortIndexedRead(Index);
  Context->Scale = 100000;
  return (UINT32)Count * 100;
}

// Channels 3 and 4 have no sensor and read 0; channels outside the table use
// the registers of channel 0.
UINT32 PortReadTemperature(HWM_HOST_CONTEXT *Context) {
  CONST UINT8 Channel = PortChannel(Context);
  UINT8 Degrees = 0;
  if (Channel == 1) {
    Degrees = PortIndexedRead(0x2A);
  } else if (Channel == 2) {
    Degrees = PortIndexedRead(0x2B);
  } else if (Channel != 3 && Channel != 4) {
    Degrees = PortIndexedRead(0x29);
  }
  Context->Scale = 10;
  return (UINT32)Degrees * 10;
}

// Channels 3 to 5 hold their speed as a 16-bit number in the window; the others
// hold a tachometer count, high and low byte, that is turned into a speed.
UINT32 PortReadFanSpeed(HWM_HOST_CONTEXT *Context) {
  Context->Scale = 1;
  CONST UINT8 Channel = PortChannel(Context);
  if (Channel >= 3 && Channel <= 5) {
    CONST UINT16 Offset = HWM_PORT_FAN_WINDOW_COUNT + 2 * (Channel - 3);
    return PortWindowRead(HWM_WIDTH_32, Offset) & 0xFFFF;
  }
  UINT8 HighIndex = 0x18;
  UINT8 LowIndex = 0x0D;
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
