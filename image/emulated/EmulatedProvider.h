// The provider as the firmware image itself, on an emulated IA32 processor
// (Unicorn): what a 64-bit hwmsim runs for --image. The image is loaded into
// an address space of its own, as a PEI core would load it, with the host's
// records laid out there in their IA32 form and the host's entries reached
// through gates; its port, window, CPUID and TSC accesses reach the active
// board with the instruction's own address and width, and what the native
// engine refuses is refused here as well, with the same exit status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "FirmwareImage.h"
#include "Provider.h"

namespace hwmsim {

class EmulatedProvider : public Provider {
 public:
  // Loads Unicorn on first use: an ImageError when it cannot, before
  // anything of the image runs.
  explicit EmulatedProvider(std::shared_ptr<const FirmwareImage> image);
  ~EmulatedProvider() override;

  void attach(SubstituteHost &host) override;
  void load() override;
  EFI_STATUS enter(EFI_PEI_FILE_HANDLE file_handle, const EFI_PEI_SERVICES **pei_services) override;
  EFI_STATUS call(HWM_HOOK hook, HWM_HOST_CONTEXT *context, HWM_SENSOR_REQUEST *request) override;
  std::string hook_name(HWM_HOOK hook) const override;
  std::optional<unsigned> entry_position(const HWM_SENSOR_ENTRY *entry) const override;

  // Whether an engine can start here: Unicorn loads and the address-space
  // limit leaves it room. An ImageError saying what is missing when not.
  static void check_available();

  const FirmwareImage &image() const { return *image_; }
  // Where the current copy lies in the emulated address space.
  uint32_t load_address() const;
  // The deepest stack use of the last call into the image, in bytes: its
  // arguments and return address included, as on the native engine.
  uint32_t last_stack_use() const;

  // The processor-time bound of a command of `steps` steps, set before its
  // first step: kStartSeconds and kStepSeconds a step, lowered (never
  // raised) by HWMSIM_IMAGE_CPU_SECONDS; a value there that is no whole
  // number of seconds from 1 up is an ImageError.
  static constexpr uint64_t kStartSeconds = 60;
  static constexpr uint64_t kStepSeconds = 500;
  static void plan_steps(std::size_t steps);

 private:
  struct Engine;
  std::shared_ptr<const FirmwareImage> image_;
  std::unique_ptr<Engine> engine_;
};

}  // namespace hwmsim
