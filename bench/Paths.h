// The provider paths that are measured, each one host request (or one
// lookup) on a booted and initialised provider over the flat board. The
// Google Benchmark program times them and the callgrind runner counts their
// instructions; both take them from here.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "HwmHostContext.h"
#include "SubstituteHost.h"
#include "Trace.h"

namespace hwmbench {

// A fresh boot of the provider on a reset flat board: entry point, then the
// init hook.
class BenchHost {
 public:
  BenchHost();
  BenchHost(const BenchHost &) = delete;
  BenchHost &operator=(const BenchHost &) = delete;

  EFI_STATUS read(int32_t id);
  EFI_STATUS write(int32_t id, uint64_t value);
  EFI_STATUS init();
  HWM_HOST_CONTEXT &context() { return host_.context(); }
  // Host calls append trace lines; paths that call the host drop them.
  void drop_trace() { trace_.clear(); }

 private:
  EFI_STATUS request(unsigned slot, int32_t id, uint64_t value);

  hwmsim::Trace trace_;
  hwmsim::SubstituteHost host_;
};

struct Path {
  std::string_view name;
  std::string_view what;
  // Puts the provider into the state the path starts from.
  void (*prepare)(BenchHost &host);
  // One operation; returns its status.
  EFI_STATUS (*run)(BenchHost &host);
  // What run must return; checked once before measuring.
  EFI_STATUS expected;
};

std::span<const Path> paths();

// Runs prepare and one operation, and throws std::runtime_error when the
// operation does not return what the path expects.
void prepare_checked(const Path &path, BenchHost &host);

}  // namespace hwmbench
