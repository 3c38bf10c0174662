// Family-7 setting writers: limit pairs, temperature settings with their
// enable bits, and fan settings. The temperature and fan settings end with the
// one-time Super I/O setup and their update bit.
#include "HwmMmioFamily.h"

namespace {

constexpr UINT8 TemperatureChannelCount =
    sizeof(mHwmMmioTemperatureSettings) / sizeof(mHwmMmioTemperatureSettings[0]);
constexpr UINT8 FanChannelCount = sizeof(mHwmMmioFanSettings) / sizeof(mHwmMmioFanSettings[0]);

// The channel whose replacement value keeps the setting enabled.
constexpr UINT8 TemperatureKeepsEnabledChannel = 4;

UINT16 SettingValue(CONST HWM_HOST_CONTEXT *Context) { return (UINT16)Context->Value; }

VOID WriteValuePair(UINT16 First, UINT16 Second, UINT16 Value) {
  MmioWindowWrite(First, (UINT8)Value);
  MmioWindowWrite(Second, (UINT8)(Value >> 8));
}

VOID FinishSetting(UINT8 UpdateBit) {
  SioConfigureOnce();
  MmioWindowUpdate(HWM_MMIO_UPDATE_REGISTER, 0xFF, UpdateBit);
}

}  // namespace

// Channel 7 has no pair of its own and is refused rather than sent to
// channel 0's registers.
EFI_STATUS MmioWriteLimitPair(HWM_HOST_CONTEXT *Context, UINT8 Channel) {
  if (Channel >= HWM_MMIO_LIMIT_CHANNELS) {
    return EFI_UNSUPPORTED;
  }
  HwmWriteLimitPair([](UINT16 Offset, UINT8 Value) { MmioWindowWrite(Offset, Value); },
                    HwmMmioLimitHigh(Channel), HwmMmioLimitLow(Channel), Context->Value);
  return EFI_SUCCESS;
}

// A value of 0 or above 0x7F is replaced: channel 4 by
// HWM_MMIO_TEMPERATURE_SETTING_KEPT, still enabled;
// the others by 0x7F7F, disabled. Channels 0 and 1 mark values 1 to 126 with
// bit 15.
EFI_STATUS MmioWriteTemperatureSetting(HWM_HOST_CONTEXT *Context, UINT8 Channel) {
  if (Channel >= TemperatureChannelCount) {
    return EFI_UNSUPPORTED;
  }
  CONST HWM_MMIO_TEMPERATURE_SETTING &Setting =
      *HwmRowPointer(&mHwmMmioTemperatureSettings[Channel]);
  UINT16 Value = SettingValue(Context);
  UINT8 Enable = 1;
  if (Setting.ClearRegister != HWM_REGISTER_ABSENT) {
    MmioWindowUpdate(Setting.ClearRegister, (UINT8) ~(1u << Setting.ClearBit), 0);
  }
  if (Value == 0 || Value > 0x7F) {
    if (Channel == TemperatureKeepsEnabledChannel) {
      Value = HWM_MMIO_TEMPERATURE_SETTING_KEPT;
    } else {
      Value = HWM_TEMPERATURE_SETTING_DEFAULT;
      Enable = 0;
    }
  }
  MmioWindowUpdate(Setting.EnableRegister, (UINT8) ~(1u << Setting.EnableBit),
                   (UINT8)(Enable << Setting.EnableBit));
  if (Value >= 1 && Value <= 126 && Channel <= 1) {
    Value |= HWM_MMIO_TEMPERATURE_SETTING_MARK;
  }
  WriteValuePair(Setting.FirstRegister, Setting.SecondRegister, Value);
  FinishSetting(HWM_MMIO_UPDATE_TEMPERATURE);
  return EFI_SUCCESS;
}

// Only whether the value is 0 matters: 0xFF for 0, 0xFE otherwise.
EFI_STATUS MmioWriteFanSetting(HWM_HOST_CONTEXT *Context, UINT8 Channel) {
  if (Channel >= FanChannelCount) {
    return EFI_UNSUPPORTED;
  }
  CONST HWM_MMIO_FAN_SETTING &Setting = mHwmMmioFanSettings[Channel];
  MmioWindowWrite(Setting.FirstRegister, SettingValue(Context) == 0 ? 0xFF : 0xFE);
  MmioWindowWrite(Setting.SecondRegister, 0xFF);
  FinishSetting(HWM_MMIO_UPDATE_FAN);
  return EFI_SUCCESS;
}
