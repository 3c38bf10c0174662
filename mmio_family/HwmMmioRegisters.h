// Registers of the memory-mapped monitor: the handshake port pair that
// arbitrates its window, and the window offsets (from HWM_MMIO_WINDOW_BASE,
// page in the high byte) of its readings, settings and fan-control groups.
// Every address of this monitor that the provider and the tools use is named
// here.
#ifndef HWM_MMIO_REGISTERS_H_
#define HWM_MMIO_REGISTERS_H_

#include "HwmBase.h"
#include "HwmMonitor.h"

// ---- Handshake (I/O ports) ----

#define HWM_HANDSHAKE_INDEX 0xB18
#define HWM_HANDSHAKE_DATA 0xB19
// The register behind the pair: bit 0 requests the window (set: released),
// bit 1 reports it granted.
#define HWM_HANDSHAKE_REGISTER 0x29
#define HWM_HANDSHAKE_REQUEST 0x01
#define HWM_HANDSHAKE_READY 0x02
// An acquire polls the register this many times, this long apart, before it
// goes on without the grant.
#define HWM_ARBITRATION_POLLS 1200
#define HWM_ARBITRATION_POLL_MICROSECONDS 20

// ---- Window pages ----

#define HWM_MMIO_PAGE0 0x000
#define HWM_MMIO_PAGE2 0x200
#define HWM_MMIO_PAGE3 0x300

// ---- Measurements ----

// Non-zero while any input is outside its limits.
#define HWM_MMIO_LIMIT_STATUS_REGISTER 0x002
// Channels 0 to 6 each have a reading register at 0x020 + channel and a limit
// pair, high limit then low limit, at 0x030 + 2 x channel.
#define HWM_MMIO_LIMIT_CHANNELS 7
#define HWM_MMIO_READING_BASE 0x020
#define HWM_MMIO_LIMIT_BASE 0x030
constexpr UINT16 HwmMmioLimitHigh(UINT8 Channel) {
  return (UINT16)(HWM_MMIO_LIMIT_BASE + 2 * Channel);
}
constexpr UINT16 HwmMmioLimitLow(UINT8 Channel) { return (UINT16)(HwmMmioLimitHigh(Channel) + 1); }
// Input 7 reads 0x028, not 0x027.
#define HWM_MMIO_VOLTAGE_CHANNEL7 0x028
// The two low bits of each input's 10-bit count, two bits a channel from bit
// 0: inputs 0 to 3 in the first register, 4 to 7 in the second.
#define HWM_MMIO_VOLTAGE_LOW_BITS_0_3 0x22D
#define HWM_MMIO_VOLTAGE_LOW_BITS_4_7 0x22E
// Temperature 0 in degrees; temperatures 1 to 5 follow it.
#define HWM_MMIO_TEMPERATURE_BASE 0x029
#define HWM_MMIO_TEMPERATURE_LAST_CHANNEL 5

typedef struct {
  UINT16 CountHigh;
  UINT16 CountLow;
} HWM_MMIO_FAN_COUNT;

// Tachometer counts, high byte then low byte. Channel 0 serves every channel
// past the table as well.
constexpr HWM_MMIO_FAN_COUNT mHwmMmioFanCountRegisters[] = {
    {0x018, 0x00D},  // fan 0
    {0x019, 0x00E},  // fan 1
    {0x01A, 0x00F},  // fan 2
    {0x081, 0x080},  // fan 3: low byte below the high one from here on
    {0x083, 0x082},  // fan 4
    {0x04D, 0x04C},  // fan 5
};

// ---- Settings ----

// Bits that enable temperature settings 4 and 5, and 0 to 3.
#define HWM_MMIO_TEMPERATURE_ENABLE_4_5 0x00B
#define HWM_MMIO_TEMPERATURE_ENABLE_0_3 0x00C
// Registers with a bit that settings 3 and 4, and setting 5, clear before
// they are written.
#define HWM_MMIO_TEMPERATURE_CLEAR_3_4 0x006
#define HWM_MMIO_TEMPERATURE_CLEAR_5 0x004
// The value that replaces an out-of-range setting of channel 4, which stays
// enabled; and the mark of values 1 to 126 on channels 0 and 1.
#define HWM_MMIO_TEMPERATURE_SETTING_KEPT 0x0084
#define HWM_MMIO_TEMPERATURE_SETTING_MARK 0x8000

// The registers first, then the bit numbers: 10 bytes a row, no padding.
typedef struct {
  UINT16 ClearRegister;  // HWM_REGISTER_ABSENT: nothing cleared first
  UINT16 FirstRegister;
  UINT16 SecondRegister;
  UINT16 EnableRegister;
  UINT8 ClearBit;
  UINT8 EnableBit;
} HWM_MMIO_TEMPERATURE_SETTING;

static_assert(sizeof(HWM_MMIO_TEMPERATURE_SETTING) == 10);

// A setting is written as: clear bit, first and second value register, then
// the enable bit.
constexpr HWM_MMIO_TEMPERATURE_SETTING mHwmMmioTemperatureSettings[] = {
    {HWM_REGISTER_ABSENT, 0x040, 0x041, HWM_MMIO_TEMPERATURE_ENABLE_0_3, 0, 3},
    {HWM_REGISTER_ABSENT, 0x042, 0x043, HWM_MMIO_TEMPERATURE_ENABLE_0_3, 0, 6},
    {HWM_REGISTER_ABSENT, 0x044, 0x045, HWM_MMIO_TEMPERATURE_ENABLE_0_3, 0, 7},
    // Settings 3 to 5 clear one bit first.
    {HWM_MMIO_TEMPERATURE_CLEAR_3_4, 0x0B4, 0x0B5, HWM_MMIO_TEMPERATURE_ENABLE_0_3, 3, 0},
    {HWM_MMIO_TEMPERATURE_CLEAR_3_4, 0x0B6, 0x0B7, HWM_MMIO_TEMPERATURE_ENABLE_4_5, 4, 6},
    {HWM_MMIO_TEMPERATURE_CLEAR_5, 0x0B8, 0x0B9, HWM_MMIO_TEMPERATURE_ENABLE_4_5, 5, 7},
};

typedef struct {
  UINT16 FirstRegister;
  UINT16 SecondRegister;
} HWM_MMIO_FAN_SETTING;

constexpr HWM_MMIO_FAN_SETTING mHwmMmioFanSettings[] = {
    {0x010, 0x01B},  // fan 0
    {0x011, 0x01C},  // fan 1
    {0x012, 0x01D},  // fan 2
    {0x084, 0x085},  // fan 3
    {0x086, 0x087},  // fan 4
    {0x04E, 0x04F},  // fan 5
};

// Collects the settings' update bits.
#define HWM_MMIO_UPDATE_REGISTER 0x05C
#define HWM_MMIO_UPDATE_TEMPERATURE 0x04
#define HWM_MMIO_UPDATE_FAN 0x01

// ---- Fan control ----

// Each group: a head entry on page 0, three sub-entries on page 2 and six
// sub-entries, mostly on page 3.
typedef struct {
  UINT16 Gate;       // the head entry's gate and byte 7 register
  UINT16 Base;       // head entry bytes 0, 1, 2, 3, the word and byte 6 from here
  UINT16 Byte3Base;  // byte 3 of the six page-3 sub-entries from here
} HWM_MMIO_FAN_GROUP;

constexpr HWM_MMIO_FAN_GROUP mHwmMmioFanGroups[] = {
    {0x015, 0x060, 0x370},  // fan-control channel 0, sub-entries 6 to 14
    {0x016, 0x068, 0x376},  // channel 1, sub-entries 15 to 23
    {0x017, 0x070, 0x380},  // channel 2, sub-entries 24 to 32
    {0x07F, 0x078, 0x386},  // channel 3, sub-entries 33 to 41
    {0x0A7, 0x0A0, 0x390},  // channel 4, sub-entries 42 to 50
    {0x0AF, 0x0A8, 0x396},  // channel 5, sub-entries 51 to 59
};

// The head entry's word low bits: one register a group, 0x10 apart.
#define HWM_MMIO_FAN_HEAD_WORD_LOW_BASE 0x21C
// Page-2 sub-entries: four registers each, a group every 0x10.
#define HWM_MMIO_FAN_PAGE2_BASE 0x210
// Page-3 sub-entries: two registers each, then the shared gate at +0x0C and
// the shared low-bit registers from +0x0D, a group every 0x10.
#define HWM_MMIO_FAN_PAGE3_BASE 0x310
#define HWM_MMIO_FAN_GROUP_STRIDE 0x10

#endif  // HWM_MMIO_REGISTERS_H_
