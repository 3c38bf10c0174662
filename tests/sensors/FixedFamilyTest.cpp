// The fixed-value family read directly on a crafted Current.
#include <gtest/gtest.h>

#include <memory>

#include "sensors/HwmConversions.h"
#include "sensors/HwmFixedFamily.h"

namespace {

// Calls the fixed family's Read, Write and Init directly, without a lookup, on a context whose
// Current is filled by hand. Each row gives a kind and channel with the status, value and scale
// expected after Read.
struct FixedCase {
  const char *name;
  UINT8 kind;
  UINT8 channel;
  EFI_STATUS status;
  UINT64 value;
  UINT32 scale;
};

class FixedFamilyTest : public ::testing::TestWithParam<FixedCase> {};

TEST_P(FixedFamilyTest, ReadsItsConstantOrRefusesUntouched) {
  const FixedCase &c = GetParam();
  // The identity conversion keeps the family's constant unscaled, so the rows can list it as it
  // is.
  static constexpr HWM_SENSOR_DETECTOR identity = {HwmSucceed, HwmSucceed};
  HWM_SENSOR_VARIANT variant = {
      c.channel, {0, 0, 0}, HWM_ATTRIBUTES(HWM_FAMILY_FIXED, c.kind, 0, 0), nullptr, 0, 0, 0};
  auto context = std::make_unique<HWM_HOST_CONTEXT>();
  context->Current.Variant = &variant;
  context->Current.Detector = &identity;
  // Start values that no successful row expects; the refused rows expect exactly 0xDEAD and 7
  // back.
  context->Value = 0xDEAD;
  context->Scale = 7;
  EXPECT_EQ(mHwmFixedFamilyOps.Read(context.get()), c.status);
  EXPECT_EQ(context->Value, c.value);
  EXPECT_EQ(context->Scale, c.scale);
  // Write is refused and Init succeeds for each row, also where Read was refused.
  EXPECT_EQ(mHwmFixedFamilyOps.Write(context.get()), EFI_UNSUPPORTED);
  EXPECT_EQ(mHwmFixedFamilyOps.Init(context.get()), EFI_SUCCESS);
}

// Value divided by Scale is the reading: 120000 / 100000 is 1.2 and 550 / 10 is 55.
INSTANTIATE_TEST_SUITE_P(
    Kinds, FixedFamilyTest,
    ::testing::Values(
        FixedCase{"VoltageChannel0", HWM_KIND_VOLTAGE, 0, EFI_SUCCESS, 120000, 100000},
        FixedCase{"VoltageChannel1", HWM_KIND_VOLTAGE, 1, EFI_UNSUPPORTED, 0xDEAD, 7},
        FixedCase{"TemperatureChannel5", HWM_KIND_TEMPERATURE, 5, EFI_SUCCESS, 550, 10},
        FixedCase{"FanSpeed", HWM_KIND_FAN_SPEED, 0, EFI_UNSUPPORTED, 0xDEAD, 7},
        FixedCase{"None", HWM_KIND_NONE, 0, EFI_UNSUPPORTED, 0xDEAD, 7}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
