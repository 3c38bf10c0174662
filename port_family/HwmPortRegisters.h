// Registers of the port-indexed monitor: the index/data port pair, the
// indexed registers behind it and the offsets of its memory window. Every
// address of this monitor that the provider and the tools use is named here.
#ifndef HWM_PORT_REGISTERS_H_
#define HWM_PORT_REGISTERS_H_

#include "HwmMonitor.h"

// ---- I/O ports ----

#define HWM_PORT_INDEX 0x0B15
#define HWM_PORT_DATA 0x0B16

// ---- Indexed registers ----

// Non-zero while any input is outside its limits.
#define HWM_PORT_GLOBAL_STATUS 0x02
// Readings of inputs 0 to 6, one register each from here.
#define HWM_PORT_READING_BASE 0x20
#define HWM_PORT_READING_CHANNELS 7
// Input 7 is wired to 0x28; 0x27 is not a voltage input.
#define HWM_PORT_VOLTAGE_CHANNEL7 0x28
// High limit then low limit of inputs 0 to 6, two registers each from here.
#define HWM_PORT_LIMIT_BASE 0x30
#define HWM_PORT_LIMIT_CHANNELS 7
constexpr UINT8 HwmPortLimitHigh(UINT8 Channel) {
  return (UINT8)(HWM_PORT_LIMIT_BASE + 2 * Channel);
}
constexpr UINT8 HwmPortLimitLow(UINT8 Channel) { return (UINT8)(HwmPortLimitHigh(Channel) + 1); }
// Temperature and fan settings 0 to 2.
#define HWM_PORT_SETTING_CHANNELS 3
// First and second byte of each temperature setting, two registers each.
#define HWM_PORT_TEMPERATURE_SETTING_BASE 0x40
constexpr UINT8 HwmPortTemperatureSettingFirst(UINT8 Channel) {
  return (UINT8)(HWM_PORT_TEMPERATURE_SETTING_BASE + 2 * Channel);
}
constexpr UINT8 HwmPortTemperatureSettingSecond(UINT8 Channel) {
  return (UINT8)(HwmPortTemperatureSettingFirst(Channel) + 1);
}
// The two registers of each fan setting, one each from these bases.
#define HWM_PORT_FAN_SETTING_FIRST 0x10
#define HWM_PORT_FAN_SETTING_SECOND 0x1B
// A fan-control write begins with a read of this register; its byte is
// discarded.
#define HWM_PORT_FAN_WRITE_PREAMBLE 0x13

// Temperature readings in degrees, channels 0 to 2. Channels 3 and 4 have no
// sensor.
constexpr UINT8 mHwmPortTemperatureRegisters[] = {
    0x29,  // channel 0, also read for every channel past the table
    0x2A,  // channel 1
    0x2B,  // channel 2
};

typedef struct {
  UINT8 CountHigh;
  UINT8 CountLow;
} HWM_PORT_FAN_COUNT;

// Tachometer counts of fans 0 to 2, high byte then low byte.
constexpr HWM_PORT_FAN_COUNT mHwmPortFanCountRegisters[] = {
    {0x18, 0x0D},  // fan 0, also read for channels 6 and up
    {0x19, 0x0E},  // fan 1
    {0x1A, 0x0F},  // fan 2
};

// ---- Window offsets (from HWM_PORT_WINDOW_BASE) ----

// Speeds of fans 3 to 5, a 16-bit number of RPM every two bytes from here.
#define HWM_PORT_FAN_WINDOW_COUNT 0x0C10
#define HWM_PORT_FAN_WINDOW_FIRST_CHANNEL 3
#define HWM_PORT_FAN_WINDOW_LAST_CHANNEL 5

// Bit 0 makes the monitor take new fan-control settings.
#define HWM_PORT_FAN_UPDATE 0x0947

// The fan-control groups. Register B of a group holds the head entry's
// nibbles, B+1 to B+6 the rest of the head entry, and each of the nine
// sub-entries k takes B+3+4k to B+6+4k.
constexpr UINT16 mHwmPortFanGroupBase[] = {
    0x0950,  // fan-control channel 0, sub-entries 8 to 16
    0x0980,  // channel 1, sub-entries 17 to 25
    0x09B0,  // channel 2, sub-entries 26 to 34
    0x0C30,  // channel 3, sub-entries 35 to 43
    0x0C60,  // channel 4, sub-entries 44 to 52
    0x0C90,  // channel 5, sub-entries 53 to 61
};
#define HWM_PORT_FAN_GROUPS (sizeof(mHwmPortFanGroupBase) / sizeof(mHwmPortFanGroupBase[0]))

// Bits of a fan-control word register: the 11-bit quantity of the block's
// word, and the sub-entry's flag just above it.
#define HWM_PORT_FAN_WORD_MASK HWM_FAN_BLOCK_WORD_MASK
#define HWM_PORT_FAN_FLAG_MASK (HWM_FAN_BLOCK_WORD_MASK + 1)

#endif  // HWM_PORT_REGISTERS_H_
