// A copy of an image as a loader lays it out at a given base: the sections'
// bytes relocated for that base, and the access each page needs. Both
// engines load through it: the native one into this process, the emulated
// one into the emulator's address space.
#pragma once

#include <cstdint>
#include <vector>

#include "PeImage.h"

namespace hwmsim {

struct PageAccess {
  bool writable = false;
  bool executable = false;
};

// The image's layout with every HIGHLOW fixup adjusted for `base`.
std::vector<uint8_t> relocated_layout(const PeImage &image, uint32_t base);

// Sections share pages (they are 32-byte aligned): each page of `page_size`
// bytes gets what its sections need together; the headers and the gaps stay
// read-only. The loader refused any image that would need a page both
// writable and executable.
std::vector<PageAccess> page_accesses(const PeImage &image, uint32_t page_size);

}  // namespace hwmsim
