// The memory-mapped family's kinds: each kind's reader or writer and the
// window registers it touches. MmioFamilyRead and MmioFamilyWrite dispatch
// through the rows inside a window hold; the tools name the window's
// registers from them.
#ifndef HWM_MMIO_KINDS_H_
#define HWM_MMIO_KINDS_H_

#include "HwmFamilyKinds.h"
#include "HwmMmioRegisters.h"

// Readers and writers, in the shapes of HwmMonitor.h.
HWM_READER MmioReadLimitStatus;
HWM_READER MmioReadVoltage;
HWM_READER MmioReadTemperature;
HWM_READER MmioReadFanSpeed;
HWM_READER MmioReadFanControl;

HWM_WRITER MmioWriteLimitPair;
HWM_WRITER MmioWriteTemperatureSetting;
HWM_WRITER MmioWriteFanSetting;
HWM_WRITER MmioWriteFanControl;

// The init tables also write input 7's limit pair, just past the pairs that
// the reader and writer serve.
#define HWM_MMIO_LIMIT_PAIRS_WRITTEN (HWM_MMIO_LIMIT_CHANNELS + 1)

constexpr HWM_FAMILY_KIND mHwmMmioKinds[] = {
    {HWM_KIND_LIMIT_STATUS,
     MmioReadLimitStatus,
     nullptr,
     HWM_SPACE_MMIO_WINDOW,
     {
         HwmNamedRegister(HWM_SPACE_MMIO_WINDOW, "status", HWM_MMIO_LIMIT_STATUS_REGISTER),
         HWM_CHANNEL_REGISTERS(HWM_SPACE_MMIO_WINDOW, "in", nullptr, 0, HWM_MMIO_LIMIT_CHANNELS - 1,
                               HWM_MMIO_READING_BASE + Channel),
         HWM_CHANNEL_REGISTERS(HWM_SPACE_MMIO_WINDOW, "in", "high limit", 0,
                               HWM_MMIO_LIMIT_CHANNELS - 1, HwmMmioLimitHigh(Channel)),
         HWM_CHANNEL_REGISTERS(HWM_SPACE_MMIO_WINDOW, "in", "low limit", 0,
                               HWM_MMIO_LIMIT_CHANNELS - 1, HwmMmioLimitLow(Channel)),
     }},
    {HWM_KIND_VOLTAGE,
     MmioReadVoltage,
     nullptr,
     HWM_SPACE_MMIO_WINDOW,
     {
         HWM_CHANNEL_REGISTERS(HWM_SPACE_MMIO_WINDOW, "in", nullptr, 0, HWM_MMIO_LIMIT_CHANNELS - 1,
                               HWM_MMIO_READING_BASE + Channel),
         HwmNamedRegister(HWM_SPACE_MMIO_WINDOW, "in7", HWM_MMIO_VOLTAGE_CHANNEL7),
         HwmNamedRegister(HWM_SPACE_MMIO_WINDOW, "in0-in3 low bits", HWM_MMIO_VOLTAGE_LOW_BITS_0_3),
         HwmNamedRegister(HWM_SPACE_MMIO_WINDOW, "in4-in7 low bits", HWM_MMIO_VOLTAGE_LOW_BITS_4_7),
     }},
    // Channels past the last read channel 0's register.
    {HWM_KIND_TEMPERATURE,
     MmioReadTemperature,
     nullptr,
     HWM_SPACE_MMIO_WINDOW,
     {
         HWM_CHANNEL_REGISTERS(HWM_SPACE_MMIO_WINDOW, "temp", nullptr, 0,
                               HWM_MMIO_TEMPERATURE_LAST_CHANNEL,
                               HWM_MMIO_TEMPERATURE_BASE + Channel),
     }},
    // Channels past the table read fan 0.
    {HWM_KIND_FAN_SPEED,
     MmioReadFanSpeed,
     nullptr,
     HWM_SPACE_MMIO_WINDOW,
     {
         HWM_CHANNEL_REGISTERS(HWM_SPACE_MMIO_WINDOW, "fan", "count high", 0,
                               HwmCountOf(mHwmMmioFanCountRegisters) - 1,
                               mHwmMmioFanCountRegisters[Channel].CountHigh),
         HWM_CHANNEL_REGISTERS(HWM_SPACE_MMIO_WINDOW, "fan", "count low", 0,
                               HwmCountOf(mHwmMmioFanCountRegisters) - 1,
                               mHwmMmioFanCountRegisters[Channel].CountLow),
     }},
    {HWM_KIND_LIMIT_PAIR,
     nullptr,
     MmioWriteLimitPair,
     HWM_SPACE_MMIO_WINDOW,
     {
         HWM_CHANNEL_REGISTERS(HWM_SPACE_MMIO_WINDOW, "in", "high limit", 0,
                               HWM_MMIO_LIMIT_PAIRS_WRITTEN - 1, HwmMmioLimitHigh(Channel)),
         HWM_CHANNEL_REGISTERS(HWM_SPACE_MMIO_WINDOW, "in", "low limit", 0,
                               HWM_MMIO_LIMIT_PAIRS_WRITTEN - 1, HwmMmioLimitLow(Channel)),
     }},
    // Settings 3 to 5 also clear a bit of a register the table names; every
    // setting ends with the one-time Super I/O setup and its update bit.
    {HWM_KIND_TEMPERATURE_SETTING,
     nullptr,
     MmioWriteTemperatureSetting,
     HWM_SPACE_MMIO_WINDOW | HWM_SPACE_SUPER_IO,
     {
         HWM_CHANNEL_REGISTERS(HWM_SPACE_MMIO_WINDOW, "tempset", "first", 0,
                               HwmCountOf(mHwmMmioTemperatureSettings) - 1,
                               mHwmMmioTemperatureSettings[Channel].FirstRegister),
         HWM_CHANNEL_REGISTERS(HWM_SPACE_MMIO_WINDOW, "tempset", "second", 0,
                               HwmCountOf(mHwmMmioTemperatureSettings) - 1,
                               mHwmMmioTemperatureSettings[Channel].SecondRegister),
         HwmNamedRegister(HWM_SPACE_MMIO_WINDOW, "tempset4-5 enables",
                          HWM_MMIO_TEMPERATURE_ENABLE_4_5),
         HwmNamedRegister(HWM_SPACE_MMIO_WINDOW, "tempset0-3 enables",
                          HWM_MMIO_TEMPERATURE_ENABLE_0_3),
         HwmNamedRegister(HWM_SPACE_MMIO_WINDOW, "settings update", HWM_MMIO_UPDATE_REGISTER),
     }},
    {HWM_KIND_FAN_SETTING,
     nullptr,
     MmioWriteFanSetting,
     HWM_SPACE_MMIO_WINDOW | HWM_SPACE_SUPER_IO,
     {
         HWM_CHANNEL_REGISTERS(HWM_SPACE_MMIO_WINDOW, "fanset", "first", 0,
                               HwmCountOf(mHwmMmioFanSettings) - 1,
                               mHwmMmioFanSettings[Channel].FirstRegister),
         HWM_CHANNEL_REGISTERS(HWM_SPACE_MMIO_WINDOW, "fanset", "second", 0,
                               HwmCountOf(mHwmMmioFanSettings) - 1,
                               mHwmMmioFanSettings[Channel].SecondRegister),
         HwmNamedRegister(HWM_SPACE_MMIO_WINDOW, "settings update", HWM_MMIO_UPDATE_REGISTER),
     }},
    // The block's registers are those of the fan-control map
    // (HwmMmioFanControl.h).
    {HWM_KIND_FAN_CONTROL, MmioReadFanControl, MmioWriteFanControl, HWM_SPACE_MMIO_WINDOW, {}},
    {HWM_KIND_NONE, HwmReadNothing, nullptr, 0, {}},
};
static_assert(HwmFamilyKindsAgree(mHwmMmioKinds),
              "mHwmMmioKinds disagrees with the kind table (include/HwmKinds.h)");

// Every request of the family, whatever its kind, takes the window through
// the handshake, waiting on the TSC, and locks it through the Super I/O.
#define HWM_MMIO_REQUEST_SPACES (HWM_SPACE_HANDSHAKE | HWM_SPACE_SUPER_IO | HWM_SPACE_TSC)

#endif  // HWM_MMIO_KINDS_H_
