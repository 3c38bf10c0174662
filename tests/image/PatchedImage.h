// The built firmware image with the code of its entry point replaced, for
// tests that run hand-made images.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace hwmsim::test {

using Bytes = std::vector<uint8_t>;

inline uint32_t image_field(const Bytes &bytes, uint32_t offset) {
  uint32_t value = 0;
  std::memcpy(&value, &bytes[offset], 4);
  return value;
}

inline Bytes file_bytes(const std::string &path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(file), {});
}

// The entry point's RVA, which is its file offset (section alignment equals
// file alignment in the built image).
inline uint32_t entry_rva(const Bytes &image) {
  return image_field(image, image_field(image, 0x3C) + 24 + 16);
}

// `image` with `code` at `rva` (a file offset too); a base relocation in
// those bytes becomes padding (IMAGE_REL_BASED_ABSOLUTE), so the code stays
// as written.
inline Bytes with_code_at(const Bytes &image, uint32_t rva, const Bytes &code) {
  uint32_t optional = image_field(image, 0x3C) + 24;
  Bytes patched = image;
  std::copy(code.begin(), code.end(), patched.begin() + rva);
  uint32_t table = image_field(image, optional + 96 + 5 * 8);
  uint32_t end = table + image_field(image, optional + 96 + 5 * 8 + 4);
  for (uint32_t block = table; block + 8 <= end && image_field(image, block + 4) >= 8;
       block += image_field(image, block + 4)) {
    uint32_t page = image_field(image, block);
    for (uint32_t at = block + 8; at + 2 <= block + image_field(image, block + 4); at += 2) {
      uint32_t target = page + ((patched[at] | patched[at + 1] << 8) & 0xFFF);
      if (target + 4 > rva && target < rva + code.size()) {
        patched[at] = 0;
        patched[at + 1] = 0;
      }
    }
  }
  return patched;
}

// `image` with `code` at its entry point.
inline Bytes with_entry_code(const Bytes &image, const Bytes &code) {
  return with_code_at(image, entry_rva(image), code);
}

}  // namespace hwmsim::test
