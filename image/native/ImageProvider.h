// The provider as the firmware image itself, on the processor: each boot's
// copy of a FirmwareImage loaded into this 32-bit process as a PEI core would
// load it, run with its instructions trapped into the simulated board, and
// named through the map.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "FirmwareImage.h"
#include "ImageStack.h"
#include "MappedImage.h"
#include "Provider.h"
#include "Traps.h"

namespace hwmsim {

class ImageProvider : public Provider {
 public:
  // How CPUID is trapped: CPUID faulting where the processor offers it, or
  // always the patched instruction.
  enum class CpuidChoice { automatic, patched };

  // Refuses (ImageError) where the image cannot be confined, before anything
  // of it runs.
  explicit ImageProvider(std::shared_ptr<const FirmwareImage> image,
                         CpuidChoice cpuid = CpuidChoice::automatic);

  void attach(SubstituteHost &host) override;
  void load() override;
  EFI_STATUS enter(EFI_PEI_FILE_HANDLE file_handle, const EFI_PEI_SERVICES **pei_services) override;
  EFI_STATUS call(HWM_HOOK hook, HWM_HOST_CONTEXT *context, HWM_SENSOR_REQUEST *request) override;
  std::string hook_name(HWM_HOOK hook) const override;
  std::optional<unsigned> entry_position(const HWM_SENSOR_ENTRY *entry) const override;

  CpuidPath cpuid_path() const { return cpuid_path_; }
  const FirmwareImage &image() const { return *image_; }
  // Where the current copy lies.
  uint32_t load_address() const { return copy_->base(); }
  // The deepest stack use of the last call into the image, in bytes.
  uint32_t last_stack_use() const { return stack_.last_use(); }

 private:
  // `name` says which call it is ("load", "init", "read 14") should the
  // confined process end in it.
  uint32_t run(const std::string &name, uint32_t function, uint32_t argument0, uint32_t argument1);
  uint32_t address(uint32_t rva) const { return copy_->address(rva); }

  std::shared_ptr<const FirmwareImage> image_;
  CpuidPath cpuid_path_;
  Traps traps_;
  ImageStack stack_;
  std::unique_ptr<MappedImage> copy_;
};

}  // namespace hwmsim
