// Reading a firmware image with its link map, and finding the symbols the
// engines need.
#include "FirmwareImage.h"

#include <filesystem>

#include "Format.h"
#include "Ia32Layout.h"

namespace hwmsim {

namespace {

// The decorated form of a hook: EFI_STATUS (HWM_HOST_CONTEXT *, HWM_SENSOR_REQUEST *).
constexpr const char *kHookSignature = "@@YAIPAUHWM_HOST_CONTEXT@@PAUHWM_SENSOR_REQUEST@@@Z";
constexpr const char *kEntryPoint = "_HwmProviderEntryPoint";
constexpr const char *kCpuidLabel = "_HwmCpuidInstruction";
constexpr uint8_t kCpuidInstruction[2] = {0x0F, 0xA2};

}  // namespace

// Loads both files, proves that they belong together by base address and entry point, and only
// then looks up symbols. Every check that fails throws an ImageError, so a caller never gets a
// partly checked image.
std::shared_ptr<const FirmwareImage> FirmwareImage::read(const std::string &image_path,
                                                         const std::string &map_path) {
  PeImage image = PeImage::read(image_path);
  LinkMap map = LinkMap::read(map_path);
  // Only builds the error; each caller has to throw it.
  auto refuse = [&](const std::string &why) {
    return ImageError(map.origin() + ": " + why + " (image " + image.origin() + ")");
  };
  if (map.preferred_base() != image.image_base()) {
    throw refuse("the map's preferred base " + hex(map.preferred_base(), 8) +
                 " is not the image's " + hex(image.image_base(), 8));
  }
  uint32_t entry = map.rva(kEntryPoint);
  if (entry != image.entry_rva()) {
    throw refuse("the map puts HwmProviderEntryPoint at rva " + hex(entry, 8) +
                 ", the image's entry point is " + hex(image.entry_rva(), 8) +
                 ": the map is not this image's");
  }
  Symbols symbols;
  symbols.init_hook = map.rva(std::string("?HwmInitHook") + kHookSignature);
  symbols.read_hook = map.rva(std::string("?HwmReadHook") + kHookSignature);
  symbols.write_hook = map.rva(std::string("?HwmWriteHook") + kHookSignature);
  // HwmUnsupportedHook also has a one-argument overload, so the full signature is needed to pick
  // the hook that fits a slot.
  symbols.unsupported_hook = map.rva(std::string("?HwmUnsupportedHook") + kHookSignature);
  // Its decorated name carries the table's size, so only the start is fixed.
  symbols.catalogue_index = map.rva("?mHwmCatalogueIndex@@", "");
  symbols.cpuid_instruction = map.rva(kCpuidLabel);
  // The catalogue index is left out because its whole extent is checked next, not just its start.
  for (uint32_t rva : {symbols.init_hook, symbols.read_hook, symbols.write_hook,
                       symbols.unsupported_hook, symbols.cpuid_instruction}) {
    if (rva >= image.size_of_image()) {
      throw refuse("a symbol at rva " + hex(rva, 8) + " lies outside the image");
    }
  }
  // The sum is taken in 64 bits: in 32, an rva of 0xFFFFFFF0 plus 0x20 bytes would wrap to 0x10
  // and pass.
  if (uint64_t{symbols.catalogue_index} + ia32::kCatalogueIndexBytes > image.size_of_image()) {
    throw refuse("the catalogue index at rva " + hex(symbols.catalogue_index, 8) +
                 " does not fit the image");
  }
  const std::vector<uint8_t> &layout = image.layout();
  // The size test must come first, as it guards both byte reads; a label on the layout's last byte
  // is refused.
  if (uint64_t{symbols.cpuid_instruction} + 2 > layout.size() ||
      layout[symbols.cpuid_instruction] != kCpuidInstruction[0] ||
      layout[symbols.cpuid_instruction + 1] != kCpuidInstruction[1]) {
    throw refuse(std::string(kCpuidLabel) + " does not mark a CPUID instruction");
  }
  // Moves the image away, so nothing after this may call refuse, which reads it.
  return std::shared_ptr<const FirmwareImage>(new FirmwareImage(std::move(image), symbols));
}

// Replaces only the last extension: "a.b.efi" gives "a.b.map", and a name without one gains
// ".map". Whether the file exists is not checked.
std::string FirmwareImage::map_beside(const std::string &image_path) {
  return std::filesystem::path(image_path).replace_extension(".map").string();
}

}  // namespace hwmsim
