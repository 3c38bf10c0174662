// Mapping, relocating and protecting a copy of an image.
#include "MappedImage.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Format.h"
#include "ImageArena.h"

namespace hwmsim {

MappedImage::MappedImage(const PeImage &image, const std::vector<CodePatch> &patches)
    : size_(image.size_of_image()) {
  for (const CodePatch &patch : patches) {
    if (uint64_t{patch.rva} + patch.bytes.size() > size_) {
      throw ImageError(image.origin() + ": a patch at rva " + hex(patch.rva, 8) +
                       " lies outside the image");
    }
  }
  uint32_t page = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
  mapped_size_ = (size_ + page - 1) / page * page;
  base_ = ImageArena::instance().place(size_);
  void *memory = reinterpret_cast<void *>(uintptr_t{base_});
  auto *bytes = static_cast<uint8_t *>(memory);
  std::memcpy(bytes, image.layout().data(), size_);

  uint32_t delta = base_ - image.image_base();
  for (uint32_t rva : image.fixups()) {
    uint32_t value;
    std::memcpy(&value, bytes + rva, 4);
    value += delta;
    std::memcpy(bytes + rva, &value, 4);
  }
  for (const CodePatch &patch : patches) {
    std::memcpy(bytes + patch.rva, patch.bytes.data(), patch.bytes.size());
  }

  for (const PeSection &section : image.sections()) {
    if (section.executable()) {
      code_.push_back({base_ + section.rva, base_ + section.rva + section.memory_size()});
    }
  }

  // Sections share pages (they are 32-byte aligned): each page gets what its
  // sections need together; the headers and the gaps stay read-only. The
  // loader refused any image that would need a page both writable and
  // executable.
  for (uint32_t offset = 0; offset < mapped_size_; offset += page) {
    int protection = PROT_READ;
    for (const PeSection &section : image.sections()) {
      uint32_t end = section.rva + section.memory_size();
      if (section.rva < offset + page && end > offset) {
        protection |=
            (section.executable() ? PROT_EXEC : 0) | (section.writable() ? PROT_WRITE : 0);
      }
    }
    if (mprotect(bytes + offset, page, protection) != 0) {
      int error = errno;
      ImageArena::instance().release(base_);
      throw ImageError(image.origin() +
                       ": cannot protect the loaded copy: " + std::strerror(error));
    }
  }
}

MappedImage::~MappedImage() { ImageArena::instance().release(base_); }

}  // namespace hwmsim
