// The firmware image on the simulated platform: every request gives the
// results, traces and context of the built-in provider; each load maps a
// fresh copy; a runaway wait leaves the process as it found it; and the
// deepest stack use of each step stays within its budget.
#include <cpuid.h>
#include <gtest/gtest.h>
#include <x86intrin.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Format.h"
#include "ImageProvider.h"
#include "Platform.h"
#include "Profile.h"

namespace {

using hwmsim::ImageProvider;
using hwmsim::Platform;
using hwmsim::StepResult;

// Ceiling in bytes for each step the stack test records. It applies on top of the bound per entry
// point that the same test reads from a file of figures.
constexpr uint32_t kStackBudget = 1024;
// Last id of the catalogue, itself included. The comparison test runs from -1 to 262, so one id
// past each end is compared too.
constexpr int32_t kHighestId = 261;

std::unique_ptr<ImageProvider> open_image(
    ImageProvider::CpuidChoice cpuid = ImageProvider::CpuidChoice::automatic) {
  // Read from disk once, on the first call. Later providers share the same constant image, so a
  // test can open several without reading it again.
  static const std::shared_ptr<const hwmsim::FirmwareImage> image = hwmsim::FirmwareImage::read(
      HWM_TEST_IMAGE, hwmsim::FirmwareImage::map_beside(HWM_TEST_IMAGE));
  return std::make_unique<ImageProvider>(image, cpuid);
}

std::string optional_text(const std::optional<std::string> &text) { return text.value_or("null"); }

// One line per step: what the host saw, the trace and the violations, and
// the context afterwards.
std::string describe(const StepResult &result, const hwmsim::ContextRecord &context) {
  // The status is dereferenced only when it holds a value; a step without one is written as
  // NO_HOOK.
  std::string line = result.status ? hwmsim::status_name(*result.status) : "NO_HOOK";
  line += " value " + std::to_string(result.value) + " scale " + std::to_string(result.scale);
  // Accesses are joined in the order given, so a provider that makes the right accesses in a
  // different order still yields a different line.
  for (const std::string &access : hwmsim::trace_lines(result.trace)) {
    line += " | " + access;
  }
  for (const std::string &violation : hwmsim::violation_lines(result.trace)) {
    line += " ! " + violation;
  }
  line += " || flags " + std::to_string(context.provider_flags) + "/" +
          std::to_string(context.device_flags) + " value " + std::to_string(context.value) +
          " scale " + std::to_string(context.scale) + " aux " + std::to_string(context.aux_ppi);
  for (const auto &hook : context.hooks) {
    line += " " + optional_text(hook);
  }
  line += " cache";
  for (int32_t id : context.cache) {
    line += " " + std::to_string(id);
  }
  line += " current " + std::to_string(context.current.marker) + " " +
          std::to_string(context.current.sensor_id) + " " +
          (context.current.position ? std::to_string(*context.current.position) : "null");
  return line;
}

using Steps = std::function<void(Platform &, const std::function<void(StepResult)> &)>;

std::vector<std::string> run(const hwmsim::BoardProfile &profile,
                             std::unique_ptr<hwmsim::Provider> provider, const Steps &steps) {
  Platform platform(profile, std::move(provider));
  std::vector<std::string> lines;
  // The context is fetched when a line is made, not when the request runs. Each result must
  // therefore be handed over before the next request, or it is paired with a later context.
  steps(platform,
        [&](StepResult result) { lines.push_back(describe(result, platform.context())); });
  return lines;
}

void expect_same_as_builtin(const hwmsim::BoardProfile &profile, const Steps &steps) {
  // Both runs build their own platform from the same profile, so nothing the first provider
  // changes in its platform reaches the second.
  std::vector<std::string> builtin =
      run(profile, std::make_unique<hwmsim::BuiltinProvider>(), steps);
  std::vector<std::string> image = run(profile, open_image(), steps);
  // Must stop the test on a mismatch, because the loop below indexes both vectors by the length of
  // one.
  ASSERT_EQ(image.size(), builtin.size());
  for (std::size_t step = 0; step < builtin.size(); step++) {
    EXPECT_EQ(image[step], builtin[step]) << "step " << step;
  }
}

TEST(ImageRun, EveryIdReadsAndWritesAsInTheHostBuild) {
  expect_same_as_builtin(hwmsim::default_profile(), [](Platform &platform, auto step) {
    // The same id is requested before the load, between load and init, and after init in the loop
    // below, so each stage of start-up is compared.
    step(platform.read(14));
    step(platform.load());
    step(platform.read(14));
    step(platform.init());
    for (int32_t id = -1; id <= kHighestId + 1; id++) {
      step(platform.read(id, 0x1111, 7));
    }
    for (int32_t id = -1; id <= kHighestId + 1; id++) {
      // The eight bytes all differ, so a value cut short or with bytes swapped would be a
      // different number.
      step(platform.write(id, 0x0102030405060708ULL, 3));
      step(platform.read(id));
    }
    for (unsigned slot = 0; slot < HWM_HOOK_SLOTS; slot++) {
      step(platform.call(slot, 14));
    }
  });
}

TEST(ImageRun, HostStatusesAndReloadsAsInTheHostBuild) {
  hwmsim::BoardProfile profile = hwmsim::blank_profile();
  // Each pair names one status field and the value it takes. Bit 31 marks an error in a 32-bit
  // EFI_STATUS, so 0x00000004 is nonzero without being an error: it tells a check for nonzero
  // apart from a check of the error bit.
  for (auto [status, value] : std::vector<std::pair<uint32_t hwmsim::HostStatuses::*, uint32_t>>{
           {&hwmsim::HostStatuses::host_ppi, 0x8000000Eu},
           {&hwmsim::HostStatuses::host_ppi, 0x00000004u},
           {&hwmsim::HostStatuses::aux_ppi, 0x8000000Eu},
           {&hwmsim::HostStatuses::host_query, 0x80000007u},
           {&hwmsim::HostStatuses::install_ppi, 0x80000009u}}) {
    // A new copy each time round, so that exactly one status differs from the blank profile.
    hwmsim::BoardProfile changed = profile;
    changed.host.*status = value;
    SCOPED_TRACE(hwmsim::hex(value, 8));
    expect_same_as_builtin(changed, [](Platform &platform, auto step) {
      step(platform.load());
      step(platform.init());
      // A family-7 temperature setting sets up logical device 7 once per
      // module load.
      step(platform.write(98, 50));
      // Repeating the write shows whether the set-up is skipped the second time. The write after
      // the reload shows whether it is done again, so state kept across loads would change the
      // last line.
      step(platform.write(98, 60));
      step(platform.load());
      step(platform.init());
      step(platform.write(98, 50));
    });
  }
}

TEST(ImageRun, EachLoadMapsAFreshRelocatedCopy) {
  auto provider = open_image();
  // Taken before the move below. Moving the unique_ptr leaves the object where it is, so the
  // reference stays good while the platform owns the provider.
  ImageProvider &image = *provider;
  Platform platform(hwmsim::blank_profile(), std::move(provider));
  std::vector<uint32_t> addresses{image.load_address()};
  for (int boot = 0; boot < 3; boot++) {
    platform.load();
    addresses.push_back(image.load_address());
  }
  for (std::size_t i = 1; i < addresses.size(); i++) {
    // Only neighbours are compared: three loads give four addresses and three comparisons. An
    // address may come back after two loads without failing.
    EXPECT_NE(addresses[i], addresses[i - 1]);
    // A copy at the preferred base would run even with its relocations left unapplied, so the
    // other address is what puts them to use.
    EXPECT_NE(addresses[i], image.image().pe().image_base());
  }
  platform.init();
  // The hooks lie in the copy the last entry point ran from.
  uint32_t read_hook = static_cast<uint32_t>(
      reinterpret_cast<uintptr_t>(platform.host_context().Hooks[HWM_HOOK_READ]));
  // The range is half open: the base belongs to the copy, base plus size is the first address
  // beyond it.
  EXPECT_GE(read_hook, addresses.back());
  EXPECT_LT(read_hook, addresses.back() + image.image().pe().size_of_image());
}

TEST(ImageRun, ARunawayWaitStopsTheStepAndDisarmsTheTraps) {
  hwmsim::BoardProfile profile = hwmsim::blank_profile();
  // 10^12 Hz: a 20 us wait is 2 * 10^7 ticks, at one tick a read.
  profile.cpu.cpuid15 = {1, 1000, 1000000000, 0};
  // CPUID leaf 15h gives the rate as 1000000000 * 1000 / 1 = 10^12 ticks a second. With one tick a
  // read, the 20 us wait would take twenty million reads.
  profile.cpu.tsc_step = 1;
  Platform platform(profile, open_image());
  platform.load();
  EXPECT_THROW(platform.init(), hwmsim::RunawayWait);
  // RDTSC works again (the clock reads it) and the platform goes on.
  auto before = std::chrono::steady_clock::now();
  // A steady clock does not run backwards, so the comparison matters less than the two reads
  // completing at all.
  EXPECT_GE(std::chrono::steady_clock::now(), before);
  EXPECT_EQ(platform.load().status, 0u);
}

// Globals, because a host entry has a fixed signature with no room for a test's own data. Both
// start at zero, so a nonzero value afterwards shows that the entry ran.
uint64_t gHostTsc = 0;
unsigned gHostCpuidLeaves = 0;

// The host's LocatePpi, after reading the TSC and CPUID natively.
HWM_HOST_ENTRY EFI_STATUS EFIAPI
locate_ppi_reading_the_processor(const EFI_PEI_SERVICES **services, const EFI_GUID *guid,
                                 UINTN instance, EFI_PEI_PPI_DESCRIPTOR **descriptor, void **ppi) {
  gHostTsc = __rdtsc();
  unsigned ebx, ecx, edx;
  // Leaf 0 returns the highest basic leaf in EAX, which is stored here; the other three registers
  // are not needed.
  __cpuid(0, gHostCpuidLeaves, ebx, ecx, edx);
  return hwmsim::SubstituteHost::own_entries().locate_ppi(services, guid, instance, descriptor,
                                                          ppi);
}

TEST(ImageRun, HostEntriesRunWithTheProcessorsOwnTscAndCpuid) {
  Platform platform(hwmsim::blank_profile(), open_image());
  hwmsim::HostEntries entries = hwmsim::SubstituteHost::own_entries();
  entries.locate_ppi = locate_ppi_reading_the_processor;
  // Has to come before the load, whose call to locate_ppi is the one observed. The other entries
  // remain the host's own.
  platform.host().route_entries(hwmsim::ImageStack::gates(entries));
  StepResult load = platform.load();
  EXPECT_EQ(load.status, 0u);
  EXPECT_EQ(hwmsim::trace_lines(load.trace).size(), 5u);
  EXPECT_NE(gHostTsc, 0u);
  EXPECT_NE(gHostCpuidLeaves, 0u);
}

void expect_cpuid_path_traces_as_builtin(ImageProvider::CpuidChoice choice,
                                         hwmsim::CpuidPath path) {
  auto steps = [](Platform &platform, auto step) {
    step(platform.load());
    step(platform.init());
    step(platform.read(98));
  };
  auto provider = open_image(choice);
  // Checked before the run, which takes the provider away. Equal traces alone would not show which
  // path produced them.
  EXPECT_EQ(provider->cpuid_path(), path);
  EXPECT_EQ(run(hwmsim::blank_profile(), std::move(provider), steps),
            run(hwmsim::blank_profile(), std::make_unique<hwmsim::BuiltinProvider>(), steps));
}

TEST(ImageRun, PatchedCpuidTracesAsInTheHostBuild) {
  expect_cpuid_path_traces_as_builtin(ImageProvider::CpuidChoice::patched,
                                      hwmsim::CpuidPath::patched);
}

TEST(ImageRun, FaultingCpuidTracesAsInTheHostBuild) {
  if (!hwmsim::Traps::cpuid_faulting_available()) {
    GTEST_SKIP() << "this processor or kernel offers no CPUID faulting (ARCH_SET_CPUID)";
  }
  expect_cpuid_path_traces_as_builtin(ImageProvider::CpuidChoice::automatic,
                                      hwmsim::CpuidPath::faulting);
}

// The deepest stack use of each step: load, init, and the deepest read and
// write of each family over every id of the catalogue.
TEST(ImageStackUse, EveryStepStaysWithinTheBudget) {
  auto provider = open_image();
  ImageProvider &image = *provider;
  Platform platform(hwmsim::default_profile(), std::move(provider));
  struct Deepest {
    uint32_t bytes = 0;
    int32_t id = 0;
  };
  std::map<std::string, Deepest> deepest;
  // Call it straight after a step, since it reads the figure of the latest one. The first note of
  // a name creates its entry at zero bytes.
  auto note = [&](const std::string &step, int32_t id) {
    Deepest &entry = deepest[step];
    // Strictly greater, so the first id wins a tie: uses of 300, 340 and 340 bytes for ids 5, 6
    // and 7 leave 340 with id 6.
    if (image.last_stack_use() > entry.bytes) {
      entry = {image.last_stack_use(), id};
    }
  };
  platform.load();
  note("load", 0);
  platform.init();
  note("init", 0);
  for (int32_t id = 0; id <= kHighestId; id++) {
    for (bool write : {false, true}) {
      StepResult result = write ? platform.write(id, 1) : platform.read(id);
      const HWM_SENSOR_VARIANT *variant = platform.host_context().Current.Variant;
      // An optional without a value also compares unequal to 0, so a step that found no hook is
      // passed over along with the failed ones.
      if (result.status != 0u || variant == nullptr) {
        continue;
      }
      note("family " + std::to_string(HWM_ATTR_FAMILY(variant->Attributes)) +
               (write ? " write" : " read"),
           id);
    }
  }
  // Without this, a family whose steps all failed would have no entry and would slip through the
  // limits below unnoticed.
  for (const char *step :
       {"load", "init", "family 4 read", "family 4 write", "family 7 read", "family 7 write"}) {
    ASSERT_EQ(deepest.count(step), 1u) << step;
  }
  // The firmware report's bound for each call from the host, read from the image's code:
  // no step of the running image may go deeper.
  std::map<std::string, uint32_t> bound;
  std::ifstream figures(HWM_TEST_FIGURES);
  ASSERT_TRUE(figures) << HWM_TEST_FIGURES;
  for (std::string name, value; figures >> name >> value;) {
    bound[name] = static_cast<uint32_t>(std::stoul(value));
  }
  for (const auto &[step, entry] : deepest) {
    // Load and init match by their full name; the rest are told apart by the word write, so
    // "family 7 write" is held to the bound of HwmWriteHook.
    const char *root = step == "load"   ? "image.stack.HwmProviderEntryPoint"
                       : step == "init" ? "image.stack.HwmInitHook"
                       : step.find("write") != std::string::npos ? "image.stack.HwmWriteHook"
                                                                 : "image.stack.HwmReadHook";
    // Looking up a missing name with the brackets below would insert a bound of 0 and report a
    // misleading excess.
    ASSERT_EQ(bound.count(root), 1u) << root;
    EXPECT_LE(entry.bytes, bound[root]) << step << " against " << root;
  }
  std::printf("Deepest stack use of the image (budget %u bytes):\n", kStackBudget);
  for (const auto &[step, entry] : deepest) {
    std::string where =
        step.rfind("family", 0) == 0 ? " (id " + std::to_string(entry.id) + ")" : "";
    std::printf("  %-16s %4u bytes%s\n", step.c_str(), entry.bytes, where.c_str());
    EXPECT_LE(entry.bytes, kStackBudget) << step;
    // Arguments, return address and at least one frame of the image.
    EXPECT_GT(entry.bytes, 16u) << step;
  }
  // The figures image/README.md quotes (test image_documented_figures).
  if (const char *path = std::getenv("HWM_STACK_FIGURES")) {
    std::ofstream out(path);
    for (const auto &[step, entry] : deepest) {
      std::string name = "stack." + step;
      // Names and values are separated by blanks, so a name may hold none: "family 7 write"
      // becomes stack.family_7_write.
      std::replace(name.begin(), name.end(), ' ', '_');
      out << name << ' ' << entry.bytes << '\n';
    }
    // Flushing here brings a failed write to light; the destructor would close the file without
    // reporting it.
    ASSERT_TRUE(out.flush()) << path;
  }
}

}  // namespace
