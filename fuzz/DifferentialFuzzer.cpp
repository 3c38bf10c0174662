// libFuzzer target: any input becomes a board and a sequence of host steps
// (FuzzCase.h), run on the built-in provider and on the firmware image
// HwmProvider.efi in the emulated engine side by side (DiffRunner.h). The
// first step at which the two differ is printed, both sides, and aborts.
//
// The image is the one HWM_FUZZ_IMAGE names, else HwmProvider.efi beside
// this program (a fuzzing engine's $OUT), else the firmware build's; its
// link map lies beside it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>

#include "DiffRunner.h"
#include "FuzzCase.h"
#include "emulated/EmulatedProvider.h"

namespace {

std::string image_path() {
  const char *named = std::getenv("HWM_FUZZ_IMAGE");
  if (named != nullptr && *named != '\0') {
    return named;
  }
  std::error_code error;
  std::filesystem::path beside =
      std::filesystem::read_symlink("/proc/self/exe", error).parent_path() / "HwmProvider.efi";
  if (!error && std::filesystem::exists(beside, error)) {
    return beside.string();
  }
  return HWM_FUZZ_DEFAULT_IMAGE;
}

std::unique_ptr<hwmfuzz::DiffRunner> gRunner;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  std::string path = image_path();
  try {
    std::shared_ptr<const hwmsim::FirmwareImage> image =
        hwmsim::FirmwareImage::read(path, hwmsim::FirmwareImage::map_beside(path));
    gRunner = std::make_unique<hwmfuzz::DiffRunner>(
        [image] { return std::make_unique<hwmsim::EmulatedProvider>(image); }, "emulated image");
  } catch (const std::exception &error) {
    std::fprintf(stderr,
                 "differential_fuzzer: %s: %s (build the firmware preset, or name an image with "
                 "HWM_FUZZ_IMAGE)\n",
                 path.c_str(), error.what());
    std::exit(2);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::optional<std::string> difference = gRunner->run(hwmfuzz::decode(data, size));
  if (difference) {
    std::fprintf(stderr, "differential_fuzzer: %s", difference->c_str());
    std::abort();
  }
  return 0;
}
