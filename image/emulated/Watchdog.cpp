// The watchdog's thread.
#include "Watchdog.h"

#include <chrono>

namespace hwmsim {

namespace {

// How often the thread looks, in wall time.
constexpr std::chrono::milliseconds kLookEvery{50};

// Negative means no bound. Atomic because watchdog threads read it while another thread may set
// it, and lock_ guards only one object.
std::atomic<int64_t> gProcessorSeconds{-1};

int64_t nanoseconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

// thread_ is declared last, so all that watch() uses is constructed before the thread starts.
Watchdog::Watchdog(std::function<void()> stop)
    : stop_(std::move(stop)), thread_([this] { watch(); }) {}

Watchdog::~Watchdog() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    shutdown_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void Watchdog::set_processor_seconds(std::optional<uint64_t> seconds) {
  gProcessorSeconds = seconds ? static_cast<int64_t>(*seconds) : -1;
}

std::optional<uint64_t> Watchdog::processor_seconds() {
  int64_t seconds = gProcessorSeconds;
  return seconds < 0 ? std::nullopt : std::optional<uint64_t>(seconds);
}

void Watchdog::begin_call() {
  std::lock_guard<std::mutex> guard(lock_);
  pthread_getcpuclockid(pthread_self(), &call_clock_);
  running_ = true;
  // A new number makes watch() measure afresh even if no access came since the previous call.
  generation_++;
  reason_ = Reason::none;
}

Watchdog::Reason Watchdog::end_call() {
  std::lock_guard<std::mutex> guard(lock_);
  running_ = false;
  return reason_;
}

void Watchdog::watch() {
  constexpr int64_t kWatchdogNanoseconds = int64_t{kWatchdogSeconds} * 1'000'000'000;
  uint64_t watched = 0;
  int64_t since = 0;
  uint64_t seen = 0;
  std::unique_lock<std::mutex> guard(lock_);
  while (!shutdown_) {
    wake_.wait_for(guard, kLookEvery);
    if (shutdown_ || !running_ || reason_ != Reason::none) {
      continue;
    }
    int64_t now = nanoseconds(call_clock_);
    uint64_t accesses = accesses_.load(std::memory_order_relaxed);
    // A new call or new accesses only move the baseline: if a look at 0.30 s on the thread's clock
    // sees progress and none follows, the first look at 1.30 s or later ends the call.
    if (watched != generation_ || accesses != seen) {
      watched = generation_;
      since = now;
      seen = accesses;
    }
    std::optional<uint64_t> bound = processor_seconds();
    if (bound && nanoseconds(CLOCK_PROCESS_CPUTIME_ID) >= int64_t(*bound) * 1'000'000'000) {
      reason_ = Reason::processor_time;
    } else if (now - since >= kWatchdogNanoseconds) {
      reason_ = Reason::no_access;
    } else {
      continue;
    }
    // lock_ is still held, so end_call() waits until the stop is done and it cannot hit a later
    // call. The callback must not call begin_call() or end_call(), which would deadlock.
    stop_();
  }
}

}  // namespace hwmsim
