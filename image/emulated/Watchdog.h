// The emulated engine's bounds on processor time, kept by a thread of its
// own so that the emulator's hot path carries no check: it ends a call
// whose image has run kWatchdogSeconds of the calling thread's processor
// time with no trapped access, and any call once the process has used the
// processor time it was given for its command. It ends a call through the
// callback (which stops the emulator) and says why; between calls it does
// nothing. The image cannot reach it: it runs on the emulated processor,
// which has no access to this process.
#pragma once

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace hwmsim {

class Watchdog {
 public:
  // As on the native engine: between once and a little over this much of
  // the call's processor time with no trapped access ends it.
  static constexpr int kWatchdogSeconds = 1;
  enum class Reason { none, no_access, processor_time };

  // `stop` is called from the watchdog's thread while a call runs.
  explicit Watchdog(std::function<void()> stop);
  ~Watchdog();
  Watchdog(const Watchdog &) = delete;
  Watchdog &operator=(const Watchdog &) = delete;

  // Around each call, on the thread that runs it.
  void begin_call();
  // Why the call that ends was stopped, if it was.
  Reason end_call();
  // A trapped access or a host entry: the call makes progress.
  void progress() {
    accesses_.store(accesses_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }

  // The processor time this process may use, in seconds from its start;
  // nullopt for no bound. Process-wide: every engine keeps it.
  static void set_processor_seconds(std::optional<uint64_t> seconds);
  static std::optional<uint64_t> processor_seconds();

 private:
  void watch();

  std::function<void()> stop_;
  std::atomic<uint64_t> accesses_{0};
  std::mutex lock_;
  std::condition_variable wake_;
  bool shutdown_ = false;
  bool running_ = false;
  uint64_t generation_ = 0;
  Reason reason_ = Reason::none;
  clockid_t call_clock_{};
  std::thread thread_;
};

}  // namespace hwmsim
