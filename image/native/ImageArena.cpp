// The reservation of the image arena, the dispatch of its system calls and
// its places.
#include "ImageArena.h"

#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "Format.h"
#include "PeImage.h"

volatile uint8_t hwm_syscall_selector = hwmsim::kSystemCallsAllowed;

namespace hwmsim {

namespace {

constexpr uint32_t kPage = 4096;

uint32_t page_rounded(uint32_t size) { return (size + kPage - 1) / kPage * kPage; }

ImageError arena_error(const std::string &what) {
  return ImageError("cannot confine the image: " + what + ": " + std::strerror(errno));
}

// Nothing is exempt from the selector but the kernel's own sigreturn in the
// vdso, so the selector alone decides, wherever a system call comes from and
// through whichever entry.
void dispatch_system_calls() {
  if (prctl(PR_SET_SYSCALL_USER_DISPATCH, PR_SYS_DISPATCH_ON, 0, 0, &hwm_syscall_selector) != 0) {
    throw arena_error("syscall user dispatch");
  }
}

}  // namespace

// A child made by fork keeps the reservation but not the dispatch, which is
// switched on again there.
ImageArena &ImageArena::instance() {
  static ImageArena arena;
  if (arena.dispatching_ != getpid()) {
    dispatch_system_calls();
    arena.dispatching_ = getpid();
  }
  return arena;
}

ImageArena::ImageArena() {
  void *memory =
      mmap(nullptr, kSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (memory == MAP_FAILED) {
    throw arena_error("reserving " + std::to_string(kSize >> 20) + " MiB");
  }
  begin_ = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(memory));
}

uint32_t ImageArena::place(uint32_t size) {
  uint32_t length = page_rounded(size);
  auto fits = [this, length](uint32_t offset) {
    if (uint64_t{offset} + length > kSize) {
      return false;
    }
    for (const auto &[other, other_size] : placed_) {
      if (offset < other + page_rounded(other_size) && other < offset + length) {
        return false;
      }
    }
    return true;
  };
  uint32_t offset = cursor_;
  if (!fits(offset)) {
    offset = 0;
    while (offset + uint64_t{length} <= kSize && !fits(offset)) {
      offset += kPage;
    }
    if (!fits(offset)) {
      throw ImageError("no room for another copy of " + std::to_string(size) +
                       " bytes in the image arena");
    }
  }
  void *address = reinterpret_cast<void *>(uintptr_t{begin_ + offset});
  if (mmap(address, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1,
           0) != address) {
    throw arena_error("mapping a copy at " + hex(begin_ + offset, 8));
  }
  placed_[offset] = length;
  cursor_ = offset + length;
  return begin_ + offset;
}

void ImageArena::release(uint32_t address) {
  auto placed = placed_.find(address - begin_);
  if (placed == placed_.end()) {
    return;
  }
  mmap(reinterpret_cast<void *>(uintptr_t{address}), placed->second, PROT_NONE,
       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
  placed_.erase(placed);
}

}  // namespace hwmsim
