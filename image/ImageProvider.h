// The provider as the firmware image itself: HwmProvider.efi loaded into this
// 32-bit process as a PEI core would load it, run with its instructions
// trapped into the simulated board, and named through its link map.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ImageStack.h"
#include "LinkMap.h"
#include "MappedImage.h"
#include "PeImage.h"
#include "Provider.h"
#include "Traps.h"

namespace hwmsim {

class ImageProvider : public Provider {
 public:
  // How CPUID is trapped: CPUID faulting where the processor offers it, or
  // always the patched instruction.
  enum class CpuidChoice { automatic, patched };

  // Reads and checks the image and its map; refusals are ImageError.
  ImageProvider(const std::string &image_path, const std::string &map_path,
                CpuidChoice cpuid = CpuidChoice::automatic);

  // The link map beside an image: the same name with the extension .map.
  static std::string map_beside(const std::string &image_path);

  void attach(SubstituteHost &host) override;
  void load() override;
  EFI_STATUS enter(EFI_PEI_FILE_HANDLE file_handle, const EFI_PEI_SERVICES **pei_services) override;
  EFI_STATUS call(HWM_HOOK hook, HWM_HOST_CONTEXT *context, HWM_SENSOR_REQUEST *request) override;
  std::string hook_name(HWM_HOOK hook) const override;
  std::optional<unsigned> entry_position(const HWM_SENSOR_ENTRY *entry) const override;

  CpuidPath cpuid_path() const { return cpuid_path_; }
  const PeImage &image() const { return image_; }
  // Where the current copy lies.
  uint32_t load_address() const { return copy_->base(); }
  // The deepest stack use of the last call into the image, in bytes.
  uint32_t last_stack_use() const { return stack_.last_use(); }

 private:
  // The symbols the runner needs, as RVAs.
  struct Symbols {
    uint32_t init_hook = 0;
    uint32_t read_hook = 0;
    uint32_t write_hook = 0;
    uint32_t unsupported_hook = 0;
    uint32_t catalogue_index = 0;
    uint32_t cpuid_instruction = 0;
  };
  static Symbols resolve(const PeImage &image, const LinkMap &map);

  uint32_t run(uint32_t function, uint32_t argument0, uint32_t argument1);

  PeImage image_;
  Symbols symbols_;
  CpuidPath cpuid_path_;
  Traps traps_;
  ImageStack stack_;
  std::unique_ptr<MappedImage> copy_;
};

}  // namespace hwmsim
