// A firmware image and its link map, read and checked together, with the
// symbols that the engines running it need as RVAs. Both engines (the native
// one in 32-bit builds, the emulated one in 64-bit builds) load from it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "LinkMap.h"
#include "PeImage.h"

namespace hwmsim {

// What any number of providers load from.
class FirmwareImage {
 public:
  struct Symbols {
    uint32_t init_hook = 0;
    uint32_t read_hook = 0;
    uint32_t write_hook = 0;
    uint32_t unsupported_hook = 0;
    uint32_t catalogue_index = 0;
    uint32_t cpuid_instruction = 0;
  };

  // Refusals are ImageError.
  static std::shared_ptr<const FirmwareImage> read(const std::string &image_path,
                                                   const std::string &map_path);
  // The link map beside an image: the same name with the extension .map.
  static std::string map_beside(const std::string &image_path);

  const PeImage &pe() const { return pe_; }
  const Symbols &symbols() const { return symbols_; }

 private:
  FirmwareImage(PeImage pe, Symbols symbols) : pe_(std::move(pe)), symbols_(symbols) {}

  PeImage pe_;
  Symbols symbols_;
};

}  // namespace hwmsim
