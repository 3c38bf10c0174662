// The emulated engine against the native one's figures: the stack use of
// each step is the number image/README.md's table quotes, which the native
// engine's test holds true, as the two engines run the same instructions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "EmulatedProvider.h"
#include "PatchedImage.h"
#include "Platform.h"
#include "Profile.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HWM_UNDER_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(HWM_UNDER_ADDRESS_SANITIZER) || defined(__SANITIZE_ADDRESS__)
// AddressSanitizer keeps freed memory resident in its quarantine, 256 MiB
// by default, which would read as growth in the test of many boots: a small
// one still catches a use soon after a free.
extern "C" const char *__asan_default_options() { return "quarantine_size_mb=4"; }
#endif

namespace {

// The figure quoted as <!--fig:stack.NAME-->N in image/README.md.
uint32_t documented_stack_use(const std::string &name) {
  std::ifstream readme(HWM_TEST_IMAGE_README);
  std::string text((std::istreambuf_iterator<char>(readme)), std::istreambuf_iterator<char>());
  std::string mark = "<!--fig:stack." + name + "-->";
  size_t at = text.find(mark);
  if (at == std::string::npos) {
    ADD_FAILURE() << "image/README.md quotes no figure stack." << name;
    return 0;
  }
  return static_cast<uint32_t>(std::stoul(text.substr(at + mark.size())));
}

TEST(EmulatedStackUse, EveryStepUsesWhatTheNativeEngineMeasures) {
  auto image = hwmsim::FirmwareImage::read(HWM_TEST_IMAGE,
                                           hwmsim::FirmwareImage::map_beside(HWM_TEST_IMAGE));
  auto provider = std::make_unique<hwmsim::EmulatedProvider>(image);
  hwmsim::EmulatedProvider &engine = *provider;
  hwmsim::Platform platform(hwmsim::default_profile(), std::move(provider));
  struct Step {
    const char *name;
    std::function<void()> run;
    const char *figure;
  } steps[] = {
      {"load", [&] { platform.load(); }, "load"},
      {"init", [&] { platform.init(); }, "init"},
      {"family 4 read (id 82)", [&] { platform.read(82); }, "family_4_read"},
      {"family 4 write (id 82)", [&] { platform.write(82, 1); }, "family_4_write"},
      {"family 7 read (id 0)", [&] { platform.read(0); }, "family_7_read"},
      {"family 7 write (id 75)", [&] { platform.write(75, 1); }, "family_7_write"},
  };
  for (const Step &step : steps) {
    step.run();
    EXPECT_EQ(engine.last_stack_use(), documented_stack_use(step.figure)) << step.name;
  }
}

// The built image with `code` at its entry point, read with the built map.
std::shared_ptr<const hwmsim::FirmwareImage> image_with_entry_code(
    const hwmsim::test::Bytes &original, const hwmsim::test::Bytes &code, const char *name) {
  std::string stem = testing::TempDir() + name + "-" + std::to_string(getpid());
  hwmsim::test::Bytes patched = hwmsim::test::with_entry_code(original, code);
  std::ofstream(stem + ".efi", std::ios::binary)
      .write(reinterpret_cast<const char *>(patched.data()),
             static_cast<std::streamsize>(patched.size()));
  std::filesystem::copy_file(hwmsim::FirmwareImage::map_beside(HWM_TEST_IMAGE), stem + ".map",
                             std::filesystem::copy_options::overwrite_existing);
  auto image = hwmsim::FirmwareImage::read(stem + ".efi", stem + ".map");
  std::filesystem::remove(stem + ".efi");
  std::filesystem::remove(stem + ".map");
  return image;
}

// Below the part of the stack that is scanned after every call, a store is
// seen as it is made: a call that goes deeper is measured to its deepest
// word, and reads its own stores back from there.
TEST(EmulatedStackUse, ACallBelowTheScannedPartIsMeasuredToItsDeepestWord) {
  // mov eax, 1; sub esp, 0x3000; mov [esp], eax; mov eax, [esp]; add esp, 0x3000;
  // dec eax (EFI_SUCCESS when the store was read back); ret
  const hwmsim::test::Bytes code = {0xB8, 1, 0,    0,    0,    0x81, 0xEC, 0,    0x30,
                                    0,    0, 0x89, 0x04, 0x24, 0x8B, 0x04, 0x24, 0x81,
                                    0xC4, 0, 0x30, 0,    0,    0x48, 0xC3};
  auto provider = std::make_unique<hwmsim::EmulatedProvider>(
      image_with_entry_code(hwmsim::test::file_bytes(HWM_TEST_IMAGE), code, "deep-stack"));
  hwmsim::EmulatedProvider &engine = *provider;
  hwmsim::Platform platform(hwmsim::default_profile(), std::move(provider));
  EXPECT_EQ(platform.load().status, 0u);
  // The return address and both arguments, and the 0x3000 bytes below them.
  EXPECT_EQ(engine.last_stack_use(), 12u + 0x3000u);
}

// A copy is out of reach once the next one is loaded: the first boot keeps
// the address of its own code in a part of the host's page that the engine
// leaves alone, and the second boot's load from there, or call to there,
// faults, naming the instruction and the address.
TEST(EmulatedBoots, ThePreviousCopyIsOutOfReach) {
  constexpr uint32_t kKept = 0x00016C00;
  constexpr uint32_t kUseAt = 9;
  constexpr uint32_t kKeptAt = 16;
  const struct {
    const char *name;
    uint8_t use[2];
    bool fetch;
  } cases[] = {{"mov eax, [eax]", {0x8B, 0x00}, false}, {"call eax", {0xFF, 0xD0}, true}};
  hwmsim::test::Bytes original = hwmsim::test::file_bytes(HWM_TEST_IMAGE);
  uint32_t entry = hwmsim::test::entry_rva(original);
  for (const auto &c : cases) {
    // mov eax, [kKept]; test eax, eax; jz +2; USE; call $+5; pop eax;
    // mov [kKept], eax; xor eax, eax; ret
    hwmsim::test::Bytes code = {0xA1};
    auto add_word = [&](uint32_t value) {
      for (unsigned shift = 0; shift < 32; shift += 8) {
        code.push_back(static_cast<uint8_t>(value >> shift));
      }
    };
    add_word(kKept);
    code.insert(code.end(),
                {0x85, 0xC0, 0x74, 0x02, c.use[0], c.use[1], 0xE8, 0, 0, 0, 0, 0x58, 0xA3});
    add_word(kKept);
    code.insert(code.end(), {0x31, 0xC0, 0xC3});
    auto provider = std::make_unique<hwmsim::EmulatedProvider>(
        image_with_entry_code(original, code, "previous-copy"));
    hwmsim::EmulatedProvider &engine = *provider;
    hwmsim::Platform platform(hwmsim::default_profile(), std::move(provider));
    ASSERT_EQ(platform.load().status, 0u) << c.name;
    uint32_t kept = engine.load_address() + entry + kKeptAt;
    char expected[200];
    if (c.fetch) {
      std::snprintf(expected, sizeof expected,
                    "a memory fault at 0x%08x, outside the image, fault address 0x%08x: code "
                    "outside the image's executable sections",
                    kept, kept);
    } else {
      std::snprintf(expected, sizeof expected,
                    "a memory fault at image rva 0x%08x, fault address 0x%08x: a memory access "
                    "outside the two windows",
                    entry + kUseAt, kept);
    }
    try {
      platform.load();
      ADD_FAILURE() << c.name << ": the second boot reached the first boot's copy";
    } catch (const hwmsim::ImageFault &fault) {
      EXPECT_NE(std::string(fault.what()).find(expected), std::string::npos)
          << c.name << ": " << fault.what();
    }
  }
}

// Resident memory of this process in MiB.
double resident_mib() {
  long pages = 0;
  long resident = 0;
  if (FILE *statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) {
      resident = 0;
    }
    std::fclose(statm);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// Boots are bounded: two consecutive copies never share an address, each
// boot starts from the module's load-time data (family 7's logical device
// is set up again on the first write after each boot), and memory does not
// grow with the number of boots.
TEST(EmulatedBoots, ManyBootsKeepTheirAddressesDataAndMemory) {
  auto image = hwmsim::FirmwareImage::read(HWM_TEST_IMAGE,
                                           hwmsim::FirmwareImage::map_beside(HWM_TEST_IMAGE));
  auto provider = std::make_unique<hwmsim::EmulatedProvider>(image);
  hwmsim::EmulatedProvider &engine = *provider;
  hwmsim::Platform platform(hwmsim::default_profile(), std::move(provider));
  constexpr int kWarmBoots = 200;
  constexpr int kBoots = 2000;
  constexpr double kGrowthMib = 4;
  double warm = 0;
  uint32_t previous = engine.load_address();
  std::size_t first_write = 0;
  for (int boot = 1; boot <= kBoots; boot++) {
    ASSERT_EQ(platform.load().status, 0u) << "boot " << boot;
    ASSERT_NE(engine.load_address(), previous) << "boot " << boot;
    previous = engine.load_address();
    ASSERT_EQ(platform.init().status, 0u) << "boot " << boot;
    hwmsim::StepResult write = platform.write(98, 50);
    ASSERT_EQ(write.status, 0u) << "boot " << boot;
    if (boot == 1) {
      first_write = write.trace.accesses.size();
    }
    ASSERT_EQ(write.trace.accesses.size(), first_write) << "boot " << boot;
    if (boot == kWarmBoots) {
      warm = resident_mib();
    }
  }
  EXPECT_LE(resident_mib(), warm + kGrowthMib)
      << kWarmBoots << " boots: " << warm << " MiB resident";
}

}  // namespace
