// A PE32 image file, or the TE (Terse Executable) form of one, checked for what
// the image runner needs (IA32, PE32, sections inside the file and the image,
// HIGHLOW base relocations inside the image, no imports or TLS) and laid out as
// it lies in memory. Both forms of one image give the same sections, entry
// point and fixups.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace hwmsim {

// An image file or link map that cannot be run; the message names the file.
class ImageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct PeSection {
  std::string name;
  uint32_t rva = 0;
  uint32_t virtual_size = 0;
  uint32_t raw_offset = 0;  // where the section's data lies in this file
  uint32_t raw_size = 0;
  uint32_t characteristics = 0;

  bool executable() const { return (characteristics & 0x20000000u) != 0; }
  bool writable() const { return (characteristics & 0x80000000u) != 0; }
  // The bytes the section occupies in memory.
  uint32_t memory_size() const { return virtual_size != 0 ? virtual_size : raw_size; }
};

class PeImage {
 public:
  // Checks `file`; any refusal is an ImageError that starts with `origin`.
  static PeImage parse(std::vector<uint8_t> file, const std::string &origin);
  static PeImage read(const std::string &path);

  const std::string &origin() const { return origin_; }
  uint32_t image_base() const { return image_base_; }
  uint32_t size_of_image() const { return static_cast<uint32_t>(layout_.size()); }
  uint32_t size_of_headers() const { return size_of_headers_; }
  uint32_t entry_rva() const { return entry_rva_; }
  const std::vector<PeSection> &sections() const { return sections_; }
  // The image as it lies in memory at its preferred base, SizeOfImage bytes.
  const std::vector<uint8_t> &layout() const { return layout_; }
  // The RVA of every 32-bit field that a HIGHLOW base relocation adjusts.
  const std::vector<uint32_t> &fixups() const { return fixups_; }

 private:
  PeImage() = default;

  std::string origin_;
  uint32_t image_base_ = 0;
  uint32_t size_of_headers_ = 0;
  uint32_t entry_rva_ = 0;
  std::vector<PeSection> sections_;
  std::vector<uint8_t> layout_;
  std::vector<uint32_t> fixups_;
};

}  // namespace hwmsim
