// The stack that each call into the image runs on, with a guard page below
// it, and the gates through which the image calls the host. The stack is
// painted before each call; afterwards the lowest word that is no longer
// paint shows how deep the image went. The host's entries run on this stack
// too, as a PEI core's services run on the caller's, but the gates keep
// their share out of the figure.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "SubstituteHost.h"

namespace hwmsim {

// The segment registers, each zero-extended.
struct SegmentState {
  uint32_t ds;
  uint32_t es;
  uint32_t fs;
  uint32_t gs;
  uint32_t ss;
};

class ImageStack {
 public:
  static constexpr uint32_t kSize = 64 * 1024;

  ImageStack();
  ~ImageStack();
  ImageStack(const ImageStack &) = delete;
  ImageStack &operator=(const ImageStack &) = delete;

  // Calls the cdecl function at `function` with two 32-bit arguments on this
  // stack and returns its EAX, with system calls blocked while it runs (see
  // ImageArena). One call at a time. `host_running` hears of
  // each host entry that the call reaches through a gate: true before it
  // runs, false when it has returned.
  // The host's segment registers and EFLAGS are put back whenever the image
  // returns or calls a gate. What the image left there that the host's code
  // cannot run with (a segment register changed, the alignment check flag
  // set) is a fault: on return, left_state() says what it was; through a
  // gate, `on_fault` hears of it before the host entry runs, and must not
  // return (it leaves through the trap handler's escape point).
  uint32_t call(uint32_t function, uint32_t argument0, uint32_t argument1,
                const std::function<void(bool)> &host_running = {},
                const std::function<void(const std::string &)> &on_fault = {});

  // The stack's addresses: from its lowest word to `top()`, where the
  // arguments of a call end.
  uint32_t bottom() const { return limit_; }
  uint32_t top() const { return limit_ + kSize; }

  // What the last call that returned left in the segment registers or
  // EFLAGS that the host's code cannot run with ("%gs 0x0000, the host's
  // 0x0063"), or "" when nothing.
  std::string left_state() const { return left_state_; }

  // The deepest use of the last call that returned, in bytes below the top:
  // its two arguments and return address included, the host's entries not.
  uint32_t last_use() const { return last_use_; }

  // Gates to `targets` for the image to call: each forwards its arguments
  // and result unchanged, allows system calls and puts back the host's
  // segment registers and EFLAGS on the way in and blocks system calls
  // again on the way out. While a call
  // runs they measure the image's use so far on entry, and repaint what the
  // host entry used when it returns.
  static HostEntries gates(const HostEntries &targets);

  // Used by the gates.
  void host_entered(uint32_t stack_pointer);
  void host_returned(uint32_t stack_pointer);

 private:
  // What the image last left in the segment registers and EFLAGS that the
  // host cannot run with, or "".
  static std::string unusable_state();
  void paint(uint32_t from, uint32_t to);
  uint32_t lowest_used() const;

  uint8_t *mapping_ = nullptr;
  uint32_t limit_ = 0;
  uint32_t deepest_ = 0;
  uint32_t last_use_ = 0;
  std::function<void(bool)> host_running_;
  std::function<void(const std::string &)> on_fault_;
  std::string left_state_;
};

}  // namespace hwmsim
