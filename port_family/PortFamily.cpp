// The port-indexed family's operations table, its start-up register
// programming, and the dispatch of reads and writes through its kind table.
#include "HwmPortFamily.h"

// Written in order. The limit pairs of inputs 0 to 6 start at high 0xFF, low
// 0x00, the temperature settings at 0x7F7F; 0x5C is written twice and ends at
// 0x60.
constexpr HWM_PORT_INIT_PAIR mHwmPortInitPairs[] = {
    {0x04, 0xFF},
    {0x05, 0xFF},
    {0x06, 0x00},
    {0x07, 0x00},
    {0x08, 0x00},
    {0x09, 0x80},
    {0x0B, 0x00},
    {0x0C, 0x30},
    {HWM_PORT_FAN_SETTING_FIRST + 0, 0xFF},
    {HWM_PORT_FAN_SETTING_FIRST + 1, 0xFF},
    {HWM_PORT_FAN_SETTING_FIRST + 2, 0xFF},
    {HWM_PORT_FAN_WRITE_PREAMBLE, 0x77},
    {0x14, 0xC7},
    {HWM_PORT_FAN_SETTING_SECOND + 0, 0xFF},
    {HWM_PORT_FAN_SETTING_SECOND + 1, 0xFF},
    {HWM_PORT_FAN_SETTING_SECOND + 2, 0xFF},
    {HwmPortLimitHigh(0), 0xFF},
    {HwmPortLimitLow(0), 0x00},
    {HwmPortLimitHigh(1), 0xFF},
    {HwmPortLimitLow(1), 0x00},
    {HwmPortLimitHigh(2), 0xFF},
    {HwmPortLimitLow(2), 0x00},
    {HwmPortLimitHigh(3), 0xFF},
    {HwmPortLimitLow(3), 0x00},
    {HwmPortLimitHigh(4), 0xFF},
    {HwmPortLimitLow(4), 0x00},
    {HwmPortLimitHigh(5), 0xFF},
    {HwmPortLimitLow(5), 0x00},
    {HwmPortLimitHigh(6), 0xFF},
    {HwmPortLimitLow(6), 0x00},
    {0x3E, 0xFF},
    {0x3F, 0x00},
    {HwmPortTemperatureSettingFirst(0), 0x7F},
    {HwmPortTemperatureSettingSecond(0), 0x7F},
    {HwmPortTemperatureSettingFirst(1), 0x7F},
    {HwmPortTemperatureSettingSecond(1), 0x7F},
    {HwmPortTemperatureSettingFirst(2), 0x7F},
    {HwmPortTemperatureSettingSecond(2), 0x7F},
    {0x50, 0xFF},
    {0x51, 0x38},
    {0x52, 0x7F},
    {0x53, 0x7F},
    {0x54, 0x7F},
    {0x55, 0x40},
    {0x5C, 0x80},
    {0x56, 0x00},
    {0x57, 0x00},
    {0x59, 0x00},
    {0x5C, 0x60},
    {0x5D, 0x00},
    {0x5E, 0x00},
    {0x5F, 0x00},
    {0x60, 0x00},
    {0x61, 0x14},
    {0x62, 0x41},
    {0x63, 0x80},
    {0x64, 0x1C},
    {0x65, 0x03},
    {0x66, 0x00},
    {0x68, 0x00},
    {0x69, 0x14},
    {0x6A, 0x41},
    {0x6B, 0x80},
    {0x6C, 0x1C},
    {0x6D, 0x03},
    {0x6E, 0x00},
    {0x70, 0x00},
    {0x71, 0x14},
    {0x72, 0x41},
    {0x73, 0x80},
    {0x74, 0x1C},
    {0x75, 0x03},
    {0x76, 0x00},
    {0x84, 0xFF},
    {0x85, 0xFF},
    {0x86, 0xFF},
    {0x87, 0xFF},
    {0x90, 0xFF},
    {0x91, 0x00},
    {0x92, 0x00},
    {0x94, 0xFF},
    {0x95, 0x00},
    {0x96, 0x00},
    {0x98, 0x00},
    {0x99, 0x97},
    {0x9C, 0x40},
    {0x9E, 0xC0},
    {0x00, 0x19},
};
HWM_EXPECT_ROWS(mHwmPortInitPairs, HWM_PORT_INIT_PAIR_COUNT);

EFI_STATUS EFIAPI PortFamilyInit(HWM_HOST_CONTEXT *) {
  for (CONST HWM_PORT_INIT_PAIR &Pair : mHwmPortInitPairs) {
    PortIndexedWrite(Pair.Index, Pair.Data);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PortFamilyRead(HWM_HOST_CONTEXT *Context) {
  CONST HWM_SENSOR_VARIANT *Variant = Context->Current.Variant;
  CONST UINT64 Reading =
      HwmReadByKind<mHwmPortKinds>(HWM_ATTR_KIND(Variant->Attributes), Context, Variant->Channel);
  // Only the exact 64-bit value is refused: a block whose low half happens to
  // be 0xFFFFFFFE but whose high half is not 0 is a real reading.
  if (Reading == HWM_VALUE_UNAVAILABLE) {
    return EFI_UNSUPPORTED;
  }
  // Converted in place, where the reading is returned: no copy on the stack.
  Context->Value = Reading;
  Context->Current.Detector->Convert(&Context->Value, &Context->Value);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PortFamilyWrite(HWM_HOST_CONTEXT *Context) {
  CONST HWM_SENSOR_VARIANT *Variant = Context->Current.Variant;
  return HwmWriteByKind<mHwmPortKinds>(HWM_ATTR_KIND(Variant->Attributes), Context,
                                       Variant->Channel);
}

constexpr HWM_DEVICE_OPS mHwmPortFamilyOps = {PortFamilyInit, HwmUnsupportedHook, PortFamilyRead,
                                              PortFamilyWrite};
