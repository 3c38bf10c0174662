// The emulated engine against the native one's figures: the stack use of
// each step is the same number (image/README.md's table, which the native
// engine's test holds), as the two engines run the same instructions.
#include <gtest/gtest.h>

#include <memory>

#include "EmulatedProvider.h"
#include "Platform.h"
#include "Profile.h"

namespace {

TEST(EmulatedStackUse, EveryStepUsesWhatTheNativeEngineMeasures) {
  auto image = hwmsim::FirmwareImage::read(HWM_TEST_IMAGE,
                                           hwmsim::FirmwareImage::map_beside(HWM_TEST_IMAGE));
  auto provider = std::make_unique<hwmsim::EmulatedProvider>(image);
  hwmsim::EmulatedProvider &engine = *provider;
  hwmsim::Platform platform(hwmsim::default_profile(), std::move(provider));
  struct Step {
    const char *name;
    std::function<void()> run;
    uint32_t bytes;
  } steps[] = {
      {"load", [&] { platform.load(); }, 84},
      {"init", [&] { platform.init(); }, 96},
      {"family 4 read (id 82)", [&] { platform.read(82); }, 80},
      {"family 4 write (id 82)", [&] { platform.write(82, 1); }, 84},
      {"family 7 read (id 0)", [&] { platform.read(0); }, 120},
      {"family 7 write (id 75)", [&] { platform.write(75, 1); }, 108},
  };
  for (const Step &step : steps) {
    step.run();
    EXPECT_EQ(engine.last_stack_use(), step.bytes) << step.name;
  }
}

}  // namespace
