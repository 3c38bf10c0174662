// The port-indexed family's kinds: each kind's reader or writer and the
// registers it touches. PortFamilyRead and PortFamilyWrite dispatch through
// the rows; the tools name the monitor's registers from them.
#ifndef HWM_PORT_KINDS_H_
#define HWM_PORT_KINDS_H_

#include "HwmFamilyKinds.h"
#include "HwmPortRegisters.h"

// Readers and writers, in the shapes of HwmMonitor.h.
HWM_READER PortReadLimitStatus;
HWM_READER PortReadVoltage;
HWM_READER PortReadTemperature;
HWM_READER PortReadFanSpeed;
HWM_READER PortReadFanControl;

HWM_WRITER PortWriteLimitPair;
HWM_WRITER PortWriteTemperatureSetting;
HWM_WRITER PortWriteFanSetting;
HWM_WRITER PortWriteFanControl;

// The init table also writes input 7's limit pair, just past the pairs that
// the reader and writer serve.
#define HWM_PORT_LIMIT_PAIRS_WRITTEN (HWM_PORT_LIMIT_CHANNELS + 1)

constexpr HWM_FAMILY_KIND mHwmPortKinds[] = {
    {HWM_KIND_LIMIT_STATUS,
     PortReadLimitStatus,
     nullptr,
     HWM_SPACE_PORT_MONITOR,
     {
         HwmNamedRegister(HWM_SPACE_PORT_MONITOR, "status", HWM_PORT_GLOBAL_STATUS),
         HWM_CHANNEL_REGISTERS(HWM_SPACE_PORT_MONITOR, "in", nullptr, 0,
                               HWM_PORT_LIMIT_CHANNELS - 1, HWM_PORT_READING_BASE + Channel),
         HWM_CHANNEL_REGISTERS(HWM_SPACE_PORT_MONITOR, "in", "high limit", 0,
                               HWM_PORT_LIMIT_CHANNELS - 1, HwmPortLimitHigh(Channel)),
         HWM_CHANNEL_REGISTERS(HWM_SPACE_PORT_MONITOR, "in", "low limit", 0,
                               HWM_PORT_LIMIT_CHANNELS - 1, HwmPortLimitLow(Channel)),
     }},
    {HWM_KIND_VOLTAGE,
     PortReadVoltage,
     nullptr,
     HWM_SPACE_PORT_MONITOR,
     {
         HWM_CHANNEL_REGISTERS(HWM_SPACE_PORT_MONITOR, "in", nullptr, 0,
                               HWM_PORT_READING_CHANNELS - 1, HWM_PORT_READING_BASE + Channel),
         HwmNamedRegister(HWM_SPACE_PORT_MONITOR, "in7", HWM_PORT_VOLTAGE_CHANNEL7),
     }},
    // Channels past the table read channel 0's register, 3 and 4 none.
    {HWM_KIND_TEMPERATURE,
     PortReadTemperature,
     nullptr,
     HWM_SPACE_PORT_MONITOR,
     {
         HWM_CHANNEL_REGISTERS(HWM_SPACE_PORT_MONITOR, "temp", nullptr, 0,
                               HwmCountOf(mHwmPortTemperatureRegisters) - 1,
                               mHwmPortTemperatureRegisters[Channel]),
     }},
    // Counts in the monitor for fans 0 to 2 (and channels 6 and up, which
    // read fan 0), speeds in the window for fans 3 to 5.
    {HWM_KIND_FAN_SPEED,
     PortReadFanSpeed,
     nullptr,
     HWM_SPACE_PORT_MONITOR | HWM_SPACE_PORT_WINDOW,
     {
         HWM_CHANNEL_REGISTERS(HWM_SPACE_PORT_MONITOR, "fan", "count high", 0,
                               HwmCountOf(mHwmPortFanCountRegisters) - 1,
                               mHwmPortFanCountRegisters[Channel].CountHigh),
         HWM_CHANNEL_REGISTERS(HWM_SPACE_PORT_MONITOR, "fan", "count low", 0,
                               HwmCountOf(mHwmPortFanCountRegisters) - 1,
                               mHwmPortFanCountRegisters[Channel].CountLow),
         HWM_CHANNEL_REGISTERS(
             HWM_SPACE_PORT_WINDOW, "fan", "speed", HWM_PORT_FAN_WINDOW_FIRST_CHANNEL,
             HWM_PORT_FAN_WINDOW_LAST_CHANNEL,
             HWM_PORT_FAN_WINDOW_COUNT + 2 * (Channel - HWM_PORT_FAN_WINDOW_FIRST_CHANNEL)),
     }},
    {HWM_KIND_LIMIT_PAIR,
     nullptr,
     PortWriteLimitPair,
     HWM_SPACE_PORT_MONITOR,
     {
         HWM_CHANNEL_REGISTERS(HWM_SPACE_PORT_MONITOR, "in", "high limit", 0,
                               HWM_PORT_LIMIT_PAIRS_WRITTEN - 1, HwmPortLimitHigh(Channel)),
         HWM_CHANNEL_REGISTERS(HWM_SPACE_PORT_MONITOR, "in", "low limit", 0,
                               HWM_PORT_LIMIT_PAIRS_WRITTEN - 1, HwmPortLimitLow(Channel)),
     }},
    {HWM_KIND_TEMPERATURE_SETTING,
     nullptr,
     PortWriteTemperatureSetting,
     HWM_SPACE_PORT_MONITOR,
     {
         HWM_CHANNEL_REGISTERS(HWM_SPACE_PORT_MONITOR, "tempset", "first", 0,
                               HWM_PORT_SETTING_CHANNELS - 1,
                               HwmPortTemperatureSettingFirst(Channel)),
         HWM_CHANNEL_REGISTERS(HWM_SPACE_PORT_MONITOR, "tempset", "second", 0,
                               HWM_PORT_SETTING_CHANNELS - 1,
                               HwmPortTemperatureSettingSecond(Channel)),
     }},
    {HWM_KIND_FAN_SETTING,
     nullptr,
     PortWriteFanSetting,
     HWM_SPACE_PORT_MONITOR,
     {
         HWM_CHANNEL_REGISTERS(HWM_SPACE_PORT_MONITOR, "fanset", "first", 0,
                               HWM_PORT_SETTING_CHANNELS - 1, HWM_PORT_FAN_SETTING_FIRST + Channel),
         HWM_CHANNEL_REGISTERS(HWM_SPACE_PORT_MONITOR, "fanset", "second", 0,
                               HWM_PORT_SETTING_CHANNELS - 1,
                               HWM_PORT_FAN_SETTING_SECOND + Channel),
     }},
    // The block's registers are those of the fan-control map
    // (HwmPortFanControl.h); a write begins with a read of the preamble
    // register and ends at the update bit.
    {HWM_KIND_FAN_CONTROL,
     PortReadFanControl,
     PortWriteFanControl,
     HWM_SPACE_PORT_MONITOR | HWM_SPACE_PORT_WINDOW,
     {
         HwmNamedRegister(HWM_SPACE_PORT_WINDOW, "fan-control update", HWM_PORT_FAN_UPDATE),
     }},
    {HWM_KIND_NONE, HwmReadNothing, nullptr, 0, {}},
};
static_assert(HwmFamilyKindsAgree(mHwmPortKinds),
              "mHwmPortKinds disagrees with the kind table (include/HwmKinds.h)");

// Every request of the family may reach these, whatever its kind.
#define HWM_PORT_REQUEST_SPACES 0

#endif  // HWM_PORT_KINDS_H_
