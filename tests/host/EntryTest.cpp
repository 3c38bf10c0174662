// Module entry, registration, announcement and the initialisation hook, on
// the simulated platform.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Format.h"
#include "Platform.h"
#include "host/HwmProvider.h"
#include "sensors/HwmDispatch.h"

namespace {

using hwmsim::HostStatuses;
using hwmsim::Platform;
using Lines = std::vector<std::string>;

// On IA32 an EFI_STATUS is 32 bits wide with the error flag in bit 31: EFI_NOT_FOUND, code 14, is
// 0x8000000E. A nonzero status without that bit is a warning.
constexpr uint32_t kNotFound = 0x8000000Eu;
constexpr uint32_t kOutOfResources = 0x80000009u;
constexpr uint32_t kUnsupported = 0x80000003u;
const std::string kHostGuid = "8d5339e3-05c5-4b2a-b930-184853de6057";
const std::string kAuxGuid = "0270fc69-8926-4204-3ca7-320806a925b8";
// The announcement record's 24 bytes print as 48 hex digits.
const std::string kZeroRecord = "0x" + std::string(48, '0');

class EntryTest : public ::testing::Test {
 protected:
  // The entry point on the context as the host prepared it.
  EFI_STATUS enter(HostStatuses statuses) {
    // The statuses must be set before the capture, because the entry point calls the host while it
    // runs.
    platform_.host().set_statuses(statuses);
    EFI_STATUS status = EFI_SUCCESS;
    // The lambda hands the EFI status out by reference, since capture returns the trace.
    lines_ = hwmsim::trace_lines(platform_.capture(
        [&] { status = HwmProviderEntryPoint(nullptr, platform_.host().pei_services()); }));
    return status;
  }

  HWM_HOST_CONTEXT &context() { return platform_.host_context(); }

  Platform platform_{hwmsim::blank_profile()};
  Lines lines_;
};

TEST_F(EntryTest, RegistersHooksAndAnnouncesOnce) {
  // A nonzero key, so that the 0 expected below shows the entry point cleared it.
  context().VariantKey = 7;
  EXPECT_EQ(enter({}), EFI_SUCCESS);
  // The host PPI is looked up twice: the first result decides on registration, the second on the
  // query and the announcement.
  EXPECT_EQ(lines_, (Lines{"LocatePpi " + kHostGuid + " EFI_SUCCESS",
                           "LocatePpi " + kAuxGuid + " EFI_SUCCESS",
                           "LocatePpi " + kHostGuid + " EFI_SUCCESS", "HostQuery 1 EFI_SUCCESS",
                           "ServiceCall context-ok " + kZeroRecord}));
  // Every slot is filled, so a hook called before initialisation gets an answer and not a null
  // pointer.
  for (unsigned slot = 0; slot < HWM_HOOK_SLOTS; slot++) {
    HWM_HOOK expected =
        slot == HWM_HOOK_INIT ? HwmInitHook : static_cast<HWM_HOOK>(HwmUnsupportedHook);
    EXPECT_EQ(context().Hooks[slot], expected) << "slot " << slot;
  }
  EXPECT_EQ(context().VariantKey, 0u);
  EXPECT_EQ(context().AuxPpi, platform_.host().aux_ppi());
  // Registration leaves the ready bit, 0x20, clear; the init hook sets it.
  EXPECT_EQ(context().ProviderFlags, 0u);
}

TEST_F(EntryTest, WithoutHostInterfaceDoesNothing) {
  // The entry point returns a status of its own here and does not pass on the lookup's
  // EFI_NOT_FOUND.
  EXPECT_EQ(enter({.host_ppi = kNotFound}), EFI_UNSUPPORTED);
  EXPECT_EQ(lines_, (Lines{"LocatePpi " + kHostGuid + " EFI_NOT_FOUND"}));
  for (HWM_HOOK hook : context().Hooks) {
    EXPECT_EQ(hook, nullptr);
  }
}

TEST_F(EntryTest, MissingSecondPpiLeavesAuxPpiAlone) {
  // The address serves only for comparison: a failed lookup must not replace the pointer, not even
  // with null.
  int sentinel = 0;
  context().AuxPpi = &sentinel;
  EXPECT_EQ(enter({.aux_ppi = kNotFound}), EFI_SUCCESS);
  EXPECT_EQ(context().AuxPpi, &sentinel);
  EXPECT_EQ(context().Hooks[HWM_HOOK_INIT], HwmInitHook);
}

TEST_F(EntryTest, HostQueryErrorSkipsServiceCall) {
  // A failed query costs only the announcement: entry still succeeds, and the query's line stays
  // the last.
  EXPECT_EQ(enter({.host_query = kOutOfResources}), EFI_SUCCESS);
  EXPECT_EQ(lines_.back(), "HostQuery 1 EFI_OUT_OF_RESOURCES");
}

// A warning from the host interface lookup still registers, but the
// announcement goes on only after EFI_SUCCESS.
TEST_F(EntryTest, HostPpiWarningRegistersWithoutAnnouncement) {
  // Status 1 passes a test for errors but not a comparison with EFI_SUCCESS, so the second host
  // lookup ends the sequence before HostQuery.
  EXPECT_EQ(enter({.host_ppi = 1}), EFI_SUCCESS);
  EXPECT_EQ(context().Hooks[HWM_HOOK_INIT], HwmInitHook);
  EXPECT_EQ(lines_,
            (Lines{"LocatePpi " + kHostGuid + " WARN(1)", "LocatePpi " + kAuxGuid + " EFI_SUCCESS",
                   "LocatePpi " + kHostGuid + " WARN(1)"}));
}

TEST_F(EntryTest, ReadBeforeInitIsRefused) {
  ASSERT_EQ(platform_.load().status, 0u);
  // 5 and 6 are the value and scale going in; a refused read must hand them back unchanged.
  hwmsim::StepResult read = platform_.read(14, 5, 6);
  EXPECT_EQ(read.status, kUnsupported);
  EXPECT_EQ(read.value, 5u);
  EXPECT_EQ(read.scale, 6u);
}

TEST_F(EntryTest, InitHookInstallsHooksSetsReadyAndReturnsInstallStatus) {
  ASSERT_EQ(platform_.load().status, 0u);
  // Bits set beforehand show that the hook ORs its flag in: 0x101 | 0x20 = 0x121, where an
  // assignment would leave 0x20.
  context().ProviderFlags = 0x101;
  platform_.host().set_statuses({.install_ppi = kOutOfResources});
  hwmsim::StepResult init = platform_.init();
  // The install failure is returned but undoes nothing: the flag and both hooks are in place all
  // the same.
  EXPECT_EQ(init.status, kOutOfResources);
  EXPECT_EQ(context().ProviderFlags, 0x121u);
  EXPECT_EQ(context().Hooks[HWM_HOOK_READ], HwmReadHook);
  EXPECT_EQ(context().Hooks[HWM_HOOK_WRITE], HwmWriteHook);
  // Calling back() on an empty vector is undefined, so an empty trace has to stop the test here.
  ASSERT_FALSE(hwmsim::trace_lines(init.trace).empty());
  EXPECT_EQ(hwmsim::trace_lines(init.trace).back(),
            "InstallPpi 0x80000010 f086ac03-0822-4eaa-b4a0-5a403f76be64 null EFI_OUT_OF_RESOURCES");

  // Nothing guards a second call: it installs the PPI again.
  platform_.host().set_statuses({});
  init = platform_.init();
  EXPECT_EQ(init.status, 0u);
  EXPECT_EQ(hwmsim::trace_lines(init.trace).back(),
            "InstallPpi 0x80000010 f086ac03-0822-4eaa-b4a0-5a403f76be64 null EFI_SUCCESS");
}

}  // namespace
