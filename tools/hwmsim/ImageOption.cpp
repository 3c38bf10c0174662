// --image FILE: the commands run the firmware image instead of the built-in
// provider. A 32-bit hwmsim runs the image on the processor itself (the
// native engine); a 64-bit one runs it on Unicorn (the emulated engine),
// and for the native engine hands the whole command line to the 32-bit
// build.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "Commands.h"
#include "Json.h"
#if defined(HWM_IMAGE_RUNNER)
#include "Confinement.h"
#include "ImageProvider.h"
#endif
#if defined(HWM_EMULATED_ENGINE)
#include "EmulatedProvider.h"
#endif

namespace hwmsim {

namespace {

constexpr const char *kImageOption = "--image";
constexpr const char *kImageHelp =
    "Run the firmware image FILE (HwmProvider.efi, its link map HwmProvider.map beside it) "
    "instead of the built-in provider";
constexpr const char *kEngineOption = "--engine";
constexpr const char *kNative = "native";
constexpr const char *kEmulated = "emulated";
constexpr const char *kEngineHelp =
    "The engine that runs the image of --image: native (on the processor, in a 32-bit hwmsim) or "
    "emulated (on Unicorn, in a 64-bit hwmsim); by default the one this build has";

// Read before --image (options run in the order they are added), so that
// --image knows which engine to start.
void add_engine_option(CLI::App &command, CommandContext &context) {
  command.add_option(kEngineOption, context.engine, kEngineHelp)
      ->type_name("ENGINE")
      ->check(CLI::IsMember({kNative, kEmulated}));
}

}  // namespace

#if defined(HWM_IMAGE_RUNNER)

// The image, its map and this process's ability to run it and confine it
// are checked when the option is read, so that every refusal comes before
// any step runs. Then the command goes on in a confined child; this process
// only passes on what the child writes and how it ended.
void add_image_option(CLI::App &command, CommandContext &context) {
  add_engine_option(command, context);
  command
      .add_option_function<std::string>(
          kImageOption,
          [&context](const std::string &path) {
            if (context.engine == kEmulated) {
              throw CLI::ValidationError(
                  kImageOption,
                  "a 32-bit hwmsim has only the native engine: the emulated one is the 64-bit "
                  "hwmsim's (build/host/bin/hwmsim)");
            }
            std::shared_ptr<const FirmwareImage> image;
            std::optional<int> status;
            try {
              image = FirmwareImage::read(path, FirmwareImage::map_beside(path));
              ImageProvider trial(image);
              Confinement::check_available();
              status = Confinement::split(context.io.out, context.io.err);
            } catch (const std::exception &error) {
              throw CLI::ValidationError(kImageOption, error.what());
            }
            if (status) {
              throw CommandRanElsewhere{*status};
            }
            context.provider = [image] { return std::make_unique<ImageProvider>(image); };
            context.plan_steps = Confinement::plan_steps;
          },
          kImageHelp)
      ->type_name("FILE");
}

#else

void add_image_option(CLI::App &command, CommandContext &context) {
  add_engine_option(command, context);
  command
      .add_option_function<std::string>(
          kImageOption,
          [&context]([[maybe_unused]] const std::string &path) {
#if defined(HWM_EMULATED_ENGINE)
            if (context.engine != kNative) {
              std::shared_ptr<const FirmwareImage> image;
              try {
                image = FirmwareImage::read(path, FirmwareImage::map_beside(path));
                EmulatedProvider::check_available();
                EmulatedProvider::plan_steps(0);
              } catch (const std::exception &error) {
                throw CLI::ValidationError(kImageOption, error.what());
              }
              context.provider = [image] { return std::make_unique<EmulatedProvider>(image); };
              context.plan_steps = EmulatedProvider::plan_steps;
              return;
            }
#else
            if (context.engine == kEmulated) {
              throw CLI::ValidationError(kImageOption,
                                         "this hwmsim was built without Unicorn's header "
                                         "(libunicorn-dev): it has no emulated engine");
            }
#endif
            if (context.hand_over) {
              context.hand_over();
            }
            throw CLI::ValidationError(
                kImageOption,
                "only a 32-bit hwmsim runs the IA32 firmware image: build it with `cmake --preset "
                "host32 && cmake --build build/host32` and run build/host32/bin/hwmsim with the "
                "same arguments (for the native engine a 64-bit hwmsim runs it by itself when it "
                "is there, or the one that HWMSIM32 names)");
          },
          kImageHelp)
      ->type_name("FILE");
}

namespace {

constexpr const char *kHandedOver = "HWMSIM_HANDED_OVER";
constexpr unsigned char kElf32I386[] = {0x7F, 'E', 'L', 'F', 1};
constexpr std::size_t kElfMachine = 18;
constexpr uint16_t kMachine386 = 3;

bool same_file(const char *a, const char *b) {
  struct stat first {};
  struct stat second {};
  return stat(a, &first) == 0 && stat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

// Whether `path` is an ELF program for 32-bit x86.
bool is_32_bit_x86_program(const char *path) {
  std::ifstream file(path, std::ios::binary);
  unsigned char header[kElfMachine + 2] = {};
  if (!file.read(reinterpret_cast<char *>(header), sizeof header)) {
    return false;
  }
  return std::memcmp(header, kElf32I386, sizeof kElf32I386) == 0 &&
         (header[kElfMachine] | header[kElfMachine + 1] << 8) == kMachine386;
}

}  // namespace

// Only a 32-bit hwmsim can take over: a 64-bit one named by HWMSIM32 would
// hand over again for ever, which the environment mark and the file check
// stop.
void run_32_bit_hwmsim(char **argv) {
  const char *named = std::getenv("HWMSIM32");
  const char *hwmsim32 = named != nullptr && *named != '\0' ? named : HWM_HWMSIM32;
  if (access(hwmsim32, X_OK) != 0) {
    return;
  }
  if (std::getenv(kHandedOver) != nullptr || same_file(hwmsim32, "/proc/self/exe")) {
    throw InputError(std::string("HWMSIM32 names ") + hwmsim32 +
                     ", this 64-bit hwmsim: it must name the 32-bit one (build/host32/bin/hwmsim)");
  }
  if (!is_32_bit_x86_program(hwmsim32)) {
    throw InputError(std::string("HWMSIM32 names ") + hwmsim32 +
                     ", which is not a 32-bit x86 program: it must name the 32-bit hwmsim "
                     "(build/host32/bin/hwmsim)");
  }
  setenv(kHandedOver, "1", 1);
  argv[0] = const_cast<char *>(hwmsim32);
  execv(hwmsim32, argv);
  int error = errno;
  unsetenv(kHandedOver);
  throw InputError(std::string("cannot run ") + hwmsim32 + ": " + std::strerror(error));
}

#endif

}  // namespace hwmsim
