// --image FILE: the commands run the firmware image instead of the built-in
// provider. A 32-bit hwmsim loads the image itself; a 64-bit one cannot, so
// it hands the whole command line to the 32-bit build.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "Commands.h"
#if defined(HWM_IMAGE_RUNNER)
#include "ImageProvider.h"
#endif

namespace hwmsim {

namespace {

constexpr const char *kImageOption = "--image";
constexpr const char *kImageHelp =
    "Run the firmware image FILE (HwmProvider.efi, its link map HwmProvider.map beside it) "
    "instead of the built-in provider";

}  // namespace

#if defined(HWM_IMAGE_RUNNER)

// The image, its map and this process's ability to run it are checked when
// the option is read, so that every refusal comes before any step runs.
void add_image_option(CLI::App &command, CommandContext &context) {
  command
      .add_option_function<std::string>(
          kImageOption,
          [&context](const std::string &path) {
            std::shared_ptr<const FirmwareImage> image;
            try {
              image = FirmwareImage::read(path, FirmwareImage::map_beside(path));
              ImageProvider trial(image);
            } catch (const std::exception &error) {
              throw CLI::ValidationError(kImageOption, error.what());
            }
            context.provider = [image] { return std::make_unique<ImageProvider>(image); };
          },
          kImageHelp)
      ->type_name("FILE");
}

#else

void add_image_option(CLI::App &command, CommandContext &) {
  command
      .add_option_function<std::string>(
          kImageOption,
          [](const std::string &) {
            throw CLI::ValidationError(
                kImageOption,
                "only a 32-bit hwmsim runs the IA32 firmware image: build it with `cmake --preset "
                "host32 && cmake --build build/host32` and run build/host32/bin/hwmsim with the "
                "same arguments (a 64-bit hwmsim runs it by itself when it is there, or the one "
                "that HWMSIM32 names)");
          },
          kImageHelp)
      ->type_name("FILE");
}

void run_32_bit_hwmsim_for_image(int argc, char **argv) {
  bool image = false;
  for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; i++) {
    image = image || std::strcmp(argv[i], kImageOption) == 0 ||
            std::strncmp(argv[i], "--image=", 8) == 0;
  }
  const char *named = std::getenv("HWMSIM32");
  const char *hwmsim32 = named != nullptr && *named != '\0' ? named : HWM_HWMSIM32;
  if (!image || access(hwmsim32, X_OK) != 0) {
    return;
  }
  argv[0] = const_cast<char *>(hwmsim32);
  execv(hwmsim32, argv);
}

#endif

}  // namespace hwmsim
