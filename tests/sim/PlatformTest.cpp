// Scenario steps on the platform: boots, hook calls, pokes and peeks, and
// the context record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CatalogueIds.h"
#include "Platform.h"
#include "Profile.h"
#include "host/HwmProvider.h"
#include "hw/HwmBackend.h"
#include "mmio_family/HwmMmioFamily.h"
#include "sensors/HwmCatalogueData.h"

namespace {

using hwmsim::Board;
using hwmsim::ContextField;
using hwmsim::Platform;

constexpr uint32_t kUnsupported = 0x80000003u;

// Leaves marks that a caller can recognise: 77 in the context, 99 in the request and a status of
// 1. The request's own scale is deliberately not written, so the two scales can be told apart.
EFI_STATUS EFIAPI host_side_hook(HWM_HOST_CONTEXT *context, HWM_SENSOR_REQUEST *request) {
  context->Scale = 77;
  request->Value = 99;
  return 1;
}

TEST(PlatformTest, BeforeTheFirstLoadEverySlotIsEmpty) {
  Platform platform(hwmsim::blank_profile());
  // With no hook to run there is no status, and the value 5 and scale 6 passed in come back
  // unchanged.
  hwmsim::StepResult read = platform.read(14, 5, 6);
  EXPECT_FALSE(read.status.has_value());
  EXPECT_EQ(read.value, 5u);
  EXPECT_EQ(read.scale, 6u);
  EXPECT_FALSE(platform.init().status.has_value());
  hwmsim::ContextRecord context = platform.context();
  for (const auto &hook : context.hooks) {
    EXPECT_FALSE(hook.has_value());
  }
  EXPECT_FALSE(context.aux_ppi);
  EXPECT_FALSE(context.current.position.has_value());
}

TEST(PlatformTest, EachLoadIsANewBootOnTheSameBoard) {
  Platform platform(hwmsim::blank_profile());
  ASSERT_EQ(platform.load().status, 0u);
  // Dirties three kinds of state before the second load: context fields, board registers and
  // module data. The checks below expect the load to clear the first and last but to keep the
  // registers.
  platform.poke(ContextField::provider_flags, 0x101);
  platform.poke(ContextField::value, UINT64_MAX);
  platform.poke(Board::Space::port_monitor, 0x21, 0x6E);
  platform.poke(Board::Space::sio, 0xF3, 0x00, 4);
  // These are globals of the module, not members of the platform, so they outlive any one Platform
  // object and the load itself has to restore them.
  mHwmSioConfigured = 1;
  mHwmStateCells[0] = 12345;

  hwmsim::StepResult load = platform.load();
  EXPECT_EQ(load.status, 0u);
  EXPECT_EQ(hwmsim::trace_lines(load.trace).size(), 5u);
  EXPECT_EQ(platform.peek(ContextField::provider_flags).value, 0u);
  EXPECT_EQ(platform.peek(ContextField::value).value, 0u);
  // The register pokes are still there after the reload, since a boot does not rebuild the board.
  EXPECT_EQ(platform.peek(Board::Space::port_monitor, 0x21).value, 0x6Eu);
  EXPECT_EQ(platform.peek(Board::Space::sio, 0xF3, 4).value, 0x00u);
  EXPECT_EQ(mHwmSioConfigured, 0);
  EXPECT_EQ(mHwmStateCells[0], mHwmStateCellInitialValues[0]);
}

TEST(PlatformTest, ContextRecordAfterALookup) {
  Platform platform(hwmsim::blank_profile());
  platform.load();
  platform.init();
  // The read of id 14 fills the cache and Current, and the refused id 262
  // leaves them as they were but for its id.
  EXPECT_EQ(platform.read(14).status, 0u);
  EXPECT_EQ(platform.read(262).status, kUnsupported);
  hwmsim::ContextRecord context = platform.context();
  EXPECT_EQ(context.provider_flags, 0x20u);
  EXPECT_TRUE(context.aux_ppi);
  EXPECT_EQ(context.hooks[1], "HwmInitHook");
  EXPECT_EQ(context.hooks[0], "HwmUnsupportedHook");
  EXPECT_EQ(context.hooks[5], "HwmReadHook");
  EXPECT_EQ(context.hooks[6], "HwmWriteHook");
  // Only the accepted id is cached; the refused 262 adds no entry.
  EXPECT_EQ(context.cache, std::vector<int32_t>{14});
  EXPECT_TRUE(context.current.marker);
  // Current now mixes two reads: the id is that of the refused request, while the position is
  // still the one found for id 14.
  EXPECT_EQ(context.current.sensor_id, 262);
  EXPECT_EQ(context.current.position, hwmtest::CataloguePosition(14));
}

TEST(PlatformTest, CallRunsWhateverTheSlotHolds) {
  Platform platform(hwmsim::blank_profile());
  platform.load();
  // The slot is overwritten directly in the host context, past any installation step, and the
  // record reports a function it has no name for as "other".
  platform.host_context().Hooks[2] = host_side_hook;
  EXPECT_EQ(platform.context().hooks[2], "other");
  // The request goes in with value 1 and scale 2. The hook turns the value into 99 and leaves the
  // scale at 2, while the 77 lands in the context's separate scale field, read back by the peek
  // below.
  hwmsim::StepResult call = platform.call(2, -1, 1, 2);
  EXPECT_EQ(call.status, 1u);
  EXPECT_EQ(call.value, 99u);
  EXPECT_EQ(call.scale, 2u);
  EXPECT_EQ(platform.peek(ContextField::scale).value, 77u);
  EXPECT_THROW(platform.call(7), std::out_of_range);
}

TEST(PlatformTest, ContextFieldsMustFit) {
  Platform platform(hwmsim::blank_profile());
  // One more than UINT32_MAX must be refused; cutting it to 32 bits would silently store 0.
  EXPECT_THROW(platform.poke(ContextField::variant_key, 1ULL << 32), std::out_of_range);
  platform.poke(ContextField::variant_key, UINT32_MAX);
  EXPECT_EQ(platform.peek(ContextField::variant_key).value, UINT32_MAX);
}

TEST(PlatformTest, CaptureCollectsViolationsAndStepsStartClean) {
  Platform platform(hwmsim::blank_profile());
  // The blank board has nothing at port 0x80, so this one write yields both a trace line and a
  // violation.
  hwmsim::Trace trace = platform.capture([] { HwmIoOut8(0x80, 1); });
  EXPECT_EQ(hwmsim::trace_lines(trace), std::vector<std::string>{"out8 0x0080 0x01"});
  EXPECT_EQ(hwmsim::violation_lines(trace), std::vector<std::string>{"unmapped-port 0x0080"});
  hwmsim::StepResult load = platform.load();
  EXPECT_TRUE(hwmsim::violation_lines(load.trace).empty());
  // A match by rfind at position 0 is a prefix test: the load's trace begins with its own first
  // call, not with the port write captured earlier.
  EXPECT_EQ(hwmsim::trace_lines(load.trace).front().rfind("LocatePpi", 0), 0u);
}

// The module data before the first boot, every step's status, trace and
// violations, the board's device latches as the probe finds them, and the
// context afterwards.
std::vector<std::string> BootAndProbe(Platform &platform) {
  std::vector<std::string> lines;
  auto add = [&](const std::string &step, const hwmsim::StepResult &result) {
    // A step for which no hook ran has no status and is written as "none", which keeps it distinct
    // from status 0.
    lines.push_back(step + " " + (result.status ? std::to_string(*result.status) : "none"));
    for (const std::string &line : hwmsim::trace_lines(result.trace)) {
      lines.push_back(line);
    }
    for (const std::string &line : hwmsim::violation_lines(result.trace)) {
      lines.push_back(line);
    }
  };
  // Module data as the platform left it, before any boot.
  lines.push_back("sio configured " + std::to_string(mHwmSioConfigured));
  // The load sets the configured flag back to 0, so the line above must be taken first or a value
  // left over from an earlier run would go unseen.
  add("load", platform.load());
  add("init", platform.init());
  add("read 27", platform.read(27));
  add("read 35", platform.read(35));
  add("write 89", platform.write(89, 0x40));
  hwmsim::StepResult probe;
  probe.trace = platform.capture([] {
    // The two index ports are read before the probe writes anything, so the lines show what the
    // steps above left there.
    HwmIoIn8(0xB15);
    HwmIoIn8(0xB18);
    // If a half-entered key survived a reset, these two bytes could complete it, and the data port
    // read that follows would then answer differently from a fresh board's.
    HwmIoOut8(0x2E, 0x55);
    HwmIoOut8(0x2E, 0x55);
    HwmIoIn8(0x2F);
    HwmMemLoad8(0xFC000000);
  });
  add("probe", probe);
  hwmsim::ContextRecord context = platform.context();
  for (int32_t id : context.cache) {
    lines.push_back("cache " + std::to_string(id));
  }
  lines.push_back("flags " + std::to_string(context.provider_flags));
  return lines;
}

TEST(PlatformTest, ResetStartsOverAsAFreshPlatform) {
  hwmsim::BoardProfile profile = hwmsim::default_profile();
  // With a start and step away from the blank board's, TSC values depend on how many reads came
  // before, so a count that survived the reset would shift the trace.
  profile.cpu.tsc_start = 1000;
  profile.cpu.tsc_step = 5000;
  profile.handshake.ready_after_polls = 2;
  profile.host.install_ppi = 0x80000007u;
  std::vector<std::string> fresh;
  {
    // This platform ends with the block, before the second is built, because both work on the same
    // module globals.
    Platform platform(profile);
    fresh = BootAndProbe(platform);
  }

  // The first case leaves every latch set: monitor and handshake index, a
  // granted window, two bytes of the Super I/O entry key, TSC reads, a
  // filled cache, module data and a poked context.
  Platform platform(hwmsim::blank_profile());
  BootAndProbe(platform);
  platform.capture([] {
    HwmIoOut8(0xB15, 0x40);
    HwmIoOut8(0xB18, 0x29);
    HwmIoOut8(0xB19, 0x00);
    HwmIoIn8(0xB19);
    // Stops partway through the key on purpose, leaving the sequence open for the 0x55 bytes of
    // the probe to meet.
    HwmIoOut8(0x2E, 0x87);
    HwmIoOut8(0x2E, 0x01);
  });
  platform.poke(ContextField::value, 5);
  // The platform was built with the blank profile, so the comparison also shows that the reset
  // puts the new profile in place of the old one.
  platform.reset(profile);
  EXPECT_EQ(BootAndProbe(platform), fresh);
}

}  // namespace
