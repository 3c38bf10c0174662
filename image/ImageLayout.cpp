// Relocating a copy of an image and the access of its pages.
#include "ImageLayout.h"

#include <cstring>

namespace hwmsim {

// Adds the distance between the two bases to the 32-bit value at each fixup of a copied layout,
// and separately merges section flags into page flags.
std::vector<uint8_t> relocated_layout(const PeImage &image, uint32_t base) {
  std::vector<uint8_t> bytes = image.layout();
  // Unsigned wrap-around serves lower bases too: from 0x10000 to 0x8000 delta is 0xFFFF8000, and a
  // stored 0x10400 becomes 0x8400.
  uint32_t delta = base - image.image_base();
  for (uint32_t rva : image.fixups()) {
    uint32_t value;
    std::memcpy(&value, bytes.data() + rva, 4);
    value += delta;
    std::memcpy(bytes.data() + rva, &value, 4);
  }
  return bytes;
}

std::vector<PageAccess> page_accesses(const PeImage &image, uint32_t page_size) {
  uint32_t pages = (image.size_of_image() + page_size - 1) / page_size;
  std::vector<PageAccess> access(pages);
  for (const PeSection &section : image.sections()) {
    uint32_t end = section.rva + section.memory_size();
    for (uint32_t page = section.rva / page_size; page < pages && page * page_size < end; page++) {
      access[page].writable |= section.writable();
      access[page].executable |= section.executable();
    }
  }
  return access;
}

}  // namespace hwmsim
