// A copy of a PE32 image mapped into this process in the image arena,
// relocated there, patched and protected page by page.
#pragma once

#include <cstdint>
#include <vector>

#include "PeImage.h"

namespace hwmsim {

// Addresses from `begin` up to, not including, `end`.
struct AddressRange {
  uint32_t begin = 0;
  uint32_t end = 0;

  // Whether all `bytes` bytes from `address` lie in the range.
  bool holds(uint32_t address, uint32_t bytes) const {
    return address >= begin && uint64_t{address} + bytes <= end;
  }
};

// Bytes written over the loaded copy before it is protected.
struct CodePatch {
  uint32_t rva = 0;
  std::vector<uint8_t> bytes;
};

class MappedImage {
 public:
  MappedImage(const PeImage &image, const std::vector<CodePatch> &patches);
  ~MappedImage();
  MappedImage(const MappedImage &) = delete;
  MappedImage &operator=(const MappedImage &) = delete;

  uint32_t base() const { return base_; }
  uint32_t size() const { return size_; }
  uint32_t address(uint32_t rva) const { return base_ + rva; }
  bool contains(uint32_t address) const { return address - base_ < size_; }
  // Where the executable sections lie, one range each.
  const std::vector<AddressRange> &code() const { return code_; }

 private:
  uint32_t base_ = 0;
  uint32_t size_ = 0;
  uint32_t mapped_size_ = 0;
  std::vector<AddressRange> code_;
};

}  // namespace hwmsim
