// Where the copies of images lie: one stretch of address space, reserved for
// the life of the process, out of which every loaded copy is placed. A
// seccomp filter installed with the reservation stops every system call made
// from an instruction inside it (the kernel sends SIGSYS instead of running
// the call), so an image cannot reach the operating system; the host's own
// calls, made from outside it, pass unchanged.
#pragma once

#include <cstdint>
#include <map>

namespace hwmsim {

class ImageArena {
 public:
  // Room for a few copies of the largest image the loader accepts.
  static constexpr uint32_t kSize = 64u << 20;

  // The process's arena, reserved and its filter installed on first use;
  // failure is an ImageError.
  static ImageArena &instance();

  // Maps `size` bytes readable and writable at a free place and returns its
  // address; the place follows the last one given, so that consecutive
  // copies never share an address.
  uint32_t place(uint32_t size);
  // Returns a place to the reservation, without access.
  void release(uint32_t address);

  uint32_t begin() const { return begin_; }
  uint32_t end() const { return begin_ + kSize; }

 private:
  ImageArena();

  uint32_t begin_ = 0;
  uint32_t cursor_ = 0;
  // Offset -> size of every place given and not returned.
  std::map<uint32_t, uint32_t> placed_;
};

}  // namespace hwmsim
