// Where the copies of images lie: one stretch of address space, reserved for
// the life of the process, out of which every loaded copy is placed. With the
// reservation, syscall user dispatch is switched on for the thread that
// makes it (the one that runs images), and again in a child process made by
// fork: while the selector below says blocked, the kernel runs no system
// call but sends SIGSYS instead. The gates into and out of the image and the
// trap handler keep it blocked exactly while the image's own code runs, so
// a system call of the image is named where it was made, and the host's
// calls pass unchanged. The image can write the selector: the wall is the
// seccomp filter of the process it runs in (Confinement).
#pragma once

#include <sys/prctl.h>
#include <sys/types.h>

#include <cstdint>
#include <map>

namespace hwmsim {

inline constexpr uint8_t kSystemCallsAllowed = SYSCALL_DISPATCH_FILTER_ALLOW;
inline constexpr uint8_t kSystemCallsBlocked = SYSCALL_DISPATCH_FILTER_BLOCK;

}  // namespace hwmsim

// The selector of syscall user dispatch, read by the kernel on every system
// call of the thread once the arena exists; the gates reach it by name.
extern "C" __attribute__((visibility("hidden"))) volatile uint8_t hwm_syscall_selector;

namespace hwmsim {

class ImageArena {
 public:
  // Room for a few copies of the largest image the loader accepts.
  static constexpr uint32_t kSize = 64u << 20;

  // The process's arena, reserved and system call dispatch switched on at
  // first use; failure (a kernel without syscall user dispatch included) is
  // an ImageError, and no image runs.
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
  // The process in which system call dispatch is on.
  pid_t dispatching_ = 0;
  // Offset -> size of every place given and not returned.
  std::map<uint32_t, uint32_t> placed_;
};

}  // namespace hwmsim
