// Module entry, registration, announcement and the initialisation hook,
// against the substitute host.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Format.h"
#include "SubstituteHost.h"
#include "host/HwmProvider.h"
#include "sensors/HwmDispatch.h"

namespace {

using hwmsim::HostStatuses;
using hwmsim::SubstituteHost;
using hwmsim::Trace;
using Lines = std::vector<std::string>;

constexpr uint32_t kNotFound = 0x8000000Eu;
constexpr uint32_t kOutOfResources = 0x80000009u;
const std::string kHostGuid = "8d5339e3-05c5-4b2a-b930-184853de6057";
const std::string kAuxGuid = "0270fc69-8926-4204-3ca7-320806a925b8";
const std::string kZeroRecord = "0x" + std::string(48, '0');

class EntryTest : public ::testing::Test {
 protected:
  EFI_STATUS Enter(HostStatuses statuses) {
    host_.set_statuses(statuses);
    return HwmProviderEntryPoint(nullptr, host_.pei_services());
  }

  HWM_HOST_CONTEXT &Context() { return host_.context(); }

  Trace trace_;
  SubstituteHost host_{trace_, {}};
};

TEST_F(EntryTest, RegistersHooksAndAnnouncesOnce) {
  Context().VariantKey = 7;
  EXPECT_EQ(Enter({}), EFI_SUCCESS);
  EXPECT_EQ(trace_.lines, (Lines{"LocatePpi " + kHostGuid + " EFI_SUCCESS",
                                 "LocatePpi " + kAuxGuid + " EFI_SUCCESS",
                                 "LocatePpi " + kHostGuid + " EFI_SUCCESS",
                                 "HostQuery 1 EFI_SUCCESS",
                                 "ServiceCall context-ok " + kZeroRecord}));
  for (unsigned slot = 0; slot < HWM_HOOK_SLOTS; slot++) {
    HWM_HOOK expected =
        slot == HWM_HOOK_INIT ? HwmInitHook : static_cast<HWM_HOOK>(HwmUnsupportedHook);
    EXPECT_EQ(Context().Hooks[slot], expected) << "slot " << slot;
  }
  EXPECT_EQ(Context().VariantKey, 0u);
  EXPECT_EQ(Context().AuxPpi, host_.aux_ppi());
  EXPECT_EQ(Context().ProviderFlags, 0u);
}

TEST_F(EntryTest, WithoutHostInterfaceDoesNothing) {
  EXPECT_EQ(Enter({.host_ppi = kNotFound}), EFI_UNSUPPORTED);
  EXPECT_EQ(trace_.lines, (Lines{"LocatePpi " + kHostGuid + " EFI_NOT_FOUND"}));
  for (HWM_HOOK hook : Context().Hooks) {
    EXPECT_EQ(hook, nullptr);
  }
}

TEST_F(EntryTest, MissingSecondPpiLeavesAuxPpiAlone) {
  int sentinel = 0;
  Context().AuxPpi = &sentinel;
  EXPECT_EQ(Enter({.aux_ppi = kNotFound}), EFI_SUCCESS);
  EXPECT_EQ(Context().AuxPpi, &sentinel);
  EXPECT_EQ(Context().Hooks[HWM_HOOK_INIT], HwmInitHook);
}

TEST_F(EntryTest, HostQueryErrorSkipsServiceCall) {
  EXPECT_EQ(Enter({.host_query = kOutOfResources}), EFI_SUCCESS);
  EXPECT_EQ(trace_.lines.back(), "HostQuery 1 EFI_OUT_OF_RESOURCES");
}

// A warning from the host interface lookup still registers, but the
// announcement goes on only after EFI_SUCCESS.
TEST_F(EntryTest, HostPpiWarningRegistersWithoutAnnouncement) {
  EXPECT_EQ(Enter({.host_ppi = 1}), EFI_SUCCESS);
  EXPECT_EQ(Context().Hooks[HWM_HOOK_INIT], HwmInitHook);
  EXPECT_EQ(trace_.lines, (Lines{"LocatePpi " + kHostGuid + " WARN(1)",
                                 "LocatePpi " + kAuxGuid + " EFI_SUCCESS",
                                 "LocatePpi " + kHostGuid + " WARN(1)"}));
}

TEST_F(EntryTest, ReadBeforeInitIsRefused) {
  ASSERT_EQ(Enter({}), EFI_SUCCESS);
  HWM_SENSOR_REQUEST request{14, 0, 5, 6};
  EFI_STATUS status;
  ASSERT_TRUE(host_.call_hook(HWM_HOOK_READ, &request, &status));
  EXPECT_EQ(status, EFI_UNSUPPORTED);
  EXPECT_EQ(request.Value, 5u);
  EXPECT_EQ(request.Scale, 6u);
}

TEST_F(EntryTest, InitHookInstallsHooksSetsReadyAndReturnsInstallStatus) {
  ASSERT_EQ(Enter({}), EFI_SUCCESS);
  Context().ProviderFlags = 0x101;
  host_.set_statuses({.install_ppi = kOutOfResources});
  trace_.clear();
  EFI_STATUS status;
  ASSERT_TRUE(host_.call_hook(HWM_HOOK_INIT, nullptr, &status));
  EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Context().ProviderFlags, 0x121u);
  EXPECT_EQ(Context().Hooks[HWM_HOOK_READ], HwmReadHook);
  EXPECT_EQ(Context().Hooks[HWM_HOOK_WRITE], HwmWriteHook);
  ASSERT_FALSE(trace_.lines.empty());
  EXPECT_EQ(trace_.lines.back(),
            "InstallPpi 0x80000010 f086ac03-0822-4eaa-b4a0-5a403f76be64 null EFI_OUT_OF_RESOURCES");

  // Nothing guards a second call: it installs the PPI again.
  trace_.clear();
  host_.set_statuses({});
  ASSERT_TRUE(host_.call_hook(HWM_HOOK_INIT, nullptr, &status));
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(trace_.lines.back(),
            "InstallPpi 0x80000010 f086ac03-0822-4eaa-b4a0-5a403f76be64 null EFI_SUCCESS");
}

}  // namespace
