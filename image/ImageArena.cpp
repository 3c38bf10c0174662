// The reservation of the image arena, its seccomp filter and its places.
#include "ImageArena.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "Format.h"
#include "PeImage.h"

namespace hwmsim {

namespace {

// Reserves one inaccessible stretch of addresses and puts the filter on it in the constructor,
// before place can hand out a copy, so the filter's two fixed bounds hold for every later copy.
// place opens pages inside the stretch and release closes them again without unmapping, which
// keeps other mappings of the process out. Both work from placed_, which is keyed by the offset
// from begin_.
constexpr uint32_t kPage = 4096;

uint32_t page_rounded(uint32_t size) { return (size + kPage - 1) / kPage * kPage; }

ImageError arena_error(const std::string &what) {
  return ImageError("cannot confine the image: " + what + ": " + std::strerror(errno));
}

// Traps every system call made from [begin, end), and any made through an
// ABI other than i386 (a far jump to 64-bit code), wherever it comes from.
void install_filter(uint32_t begin, uint32_t end) {
  constexpr uint32_t kArch = offsetof(seccomp_data, arch);
  constexpr uint32_t kPointerLow = offsetof(seccomp_data, instruction_pointer);
  constexpr uint32_t kPointerHigh = kPointerLow + 4;
  // Jump counts are relative to the next instruction, so adding a statement means recounting them.
  // A call from begin + 0x100 passes the first bound, fails the second and skips ALLOW to reach
  // TRAP; one from below begin skips the second bound and lands on ALLOW.
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArch),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_I386, 0, 6),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kPointerHigh),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 4),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kPointerLow),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, begin, 0, 1),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, end, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
  };
  sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
  // The kernel takes a filter from an unprivileged process only once this bit is set, so it has to
  // come first.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    throw arena_error("no_new_privs");
  }
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter, 0, 0) != 0) {
    throw arena_error("seccomp filter");
  }
}

}  // namespace

ImageArena &ImageArena::instance() {
  static ImageArena arena;
  return arena;
}

ImageArena::ImageArena() {
  void *memory =
      mmap(nullptr, kSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (memory == MAP_FAILED) {
    throw arena_error("reserving " + std::to_string(kSize >> 20) + " MiB");
  }
  begin_ = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(memory));
  install_filter(begin(), end());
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
    // The cursor's place runs past the end or into a live copy: take the lowest free place
    // instead.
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
  // MAP_FIXED replaces whatever is mapped there, so fits must have ruled out live copies first.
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
  // Mapping over the place drops its contents yet keeps the addresses reserved; munmap would let
  // an unrelated mapping move in.
  mmap(reinterpret_cast<void *>(uintptr_t{address}), placed->second, PROT_NONE,
       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
  placed_.erase(placed);
}

}  // namespace hwmsim
