// The setting writers: limit pair, temperature setting and fan setting. Each
// writes two indexed registers picked by channel, first register first.
#include "HwmPortFamily.h"

static VOID WritePair(UINT8 First, UINT8 Second, UINT16 Bytes) {
  PortIndexedWrite(First, (UINT8)Bytes);
  PortIndexedWrite(Second, (UINT8)(Bytes >> 8));
}

// The pairs of channels 0 to 6 exist; channel 7 and up are refused, so that
// no write lands on another channel's limits.
EFI_STATUS PortWriteLimitPair(HWM_HOST_CONTEXT *Context, UINT8 Channel) {
  if (Channel >= HWM_PORT_LIMIT_CHANNELS) {
    return EFI_UNSUPPORTED;
  }
  HwmWriteLimitPair([](UINT16 Index, UINT8 Data) { PortIndexedWrite((UINT8)Index, Data); },
                    HwmPortLimitHigh(Channel), HwmPortLimitLow(Channel), Context->Value);
  return EFI_SUCCESS;
}

// Channels 3 and 4 have no setting registers and accept any write unchanged.
EFI_STATUS PortWriteTemperatureSetting(HWM_HOST_CONTEXT *Context, UINT8 Channel) {
  if (Channel == 3 || Channel == 4) {
    return EFI_SUCCESS;
  }
  if (Channel >= HWM_PORT_SETTING_CHANNELS) {
    return EFI_UNSUPPORTED;
  }
  UINT16 Setting = (UINT16)Context->Value;
  if (Setting == 0 || Setting > 0x7F) {
    Setting = HWM_TEMPERATURE_SETTING_DEFAULT;
  }
  WritePair(HwmPortTemperatureSettingFirst(Channel), HwmPortTemperatureSettingSecond(Channel),
            Setting);
  return EFI_SUCCESS;
}

// Only whether the setting is zero matters: 0 writes 0xFF, anything else 0xFE.
EFI_STATUS PortWriteFanSetting(HWM_HOST_CONTEXT *Context, UINT8 Channel) {
  if (Channel >= HWM_PORT_SETTING_CHANNELS) {
    return EFI_UNSUPPORTED;
  }
  CONST UINT16 Setting = (UINT16)Context->Value;
  PortIndexedWrite(HWM_PORT_FAN_SETTING_FIRST + Channel, Setting == 0 ? 0xFF : 0xFE);
  PortIndexedWrite(HWM_PORT_FAN_SETTING_SECOND + Channel, 0xFF);
  return EFI_SUCCESS;
}
