// The confined child: the split, the seccomp filter, the child's limits, the
// pipe between the two processes and the parent's account of the child's
// end.
#include "Confinement.h"

#include <asm/prctl.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/futex.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "Board.h"
#include "BufferedOutput.h"
#include "Message.h"
#include "PeImage.h"
#include "Traps.h"

namespace hwmsim {

namespace {

// What a frame on the pipe carries: the command's standard output and
// standard error; the number of steps planned (sent before the image's
// first instruction); the name of each call into the image as it begins;
// the path of an output file the parent is to write, then that file's
// bytes; and the end of the command, sent as the child exits of its own.
enum class Channel : uint8_t {
  out = 1,
  err = 2,
  plan = 3,
  call = 4,
  open_file = 5,
  file = 6,
  end = 7
};
// A frame: its channel, its length (4 bytes, host order), its bytes.
constexpr std::size_t kFrameHeader = 5;
constexpr std::size_t kFrameData = 64 * 1024;

// What the child leaves for the parent in a page both share: its trapped
// accesses so far (a count that wraps), whether it ran out of address space
// and whether a frame could not be written.
struct SharedState {
  volatile uint32_t accesses;
  volatile uint32_t exhausted;
  volatile uint32_t lost;
  // The child's RLIMIT_AS in MiB.
  uint32_t limit_mib;
};

SharedState *gShared = nullptr;
int gPipe = -1;
bool gSplit = false;
bool gFiltered = false;
bool gCpuBounded = false;
// What Confinement::kCpuSecondsVariable lowers the bound to.
std::optional<uint64_t> gCpuCeiling;
// The descriptors other than the pipe that the child writes after the
// filter (the spool's files).
std::vector<int> gWritable;

// The processor time a step may take, and the most that RLIMIT_CPU holds.
constexpr uint64_t kStepSeconds =
    Board::kMaxStepAccesses * Confinement::kTrapMicroseconds / 1'000'000;
constexpr uint64_t kMostCpuSeconds = static_cast<uint64_t>(RLIM_INFINITY) - 1;
static_assert(kStepSeconds > 0);
static_assert(Confinement::kCallSeconds > Traps::kWatchdogSeconds * 2,
              "an image that plays fair meets the watchdog before the parent's bound");
// The kernel checks RLIMIT_CPU against processor time sampled at its clock
// ticks, while the child's usage that the parent reads is the precise one:
// on a loaded machine the two differ by tens of milliseconds or more. A
// SIGKILL counts as the limit's when the child used at least this share of
// the limit.
constexpr uint64_t kKilledAtLimitPercent = 75;
// The most steps whose file bytes RLIMIT_FSIZE can hold.
constexpr uint64_t kMostFileSteps =
    (static_cast<uint64_t>(RLIM_INFINITY) - 1 - Confinement::kFileBytesAtStart) /
    (Confinement::kFileBytesPerCall + Board::kMaxStepAccesses * Confinement::kFileBytesPerAccess);
// How often the parent looks at the child's processor time and progress.
constexpr int kLookMilliseconds = 100;

// The child writes the call's name before each call; the parent keeps this
// much of it.
constexpr std::size_t kMostCallName = 255;

// A system call the filter lets through when each check of its arguments
// holds. A check takes the argument's low 32 bits (on i386 there are no
// others), ANDs them with `mask` and passes when the result is one of
// `values`, or with `excluded` when it is none of them.
struct ArgumentCheck {
  unsigned index;
  uint32_t mask;
  std::vector<uint32_t> values;
  bool excluded = false;
};
struct AllowedCall {
  uint32_t number;
  std::vector<ArgumentCheck> checks;
};

constexpr uint32_t kAllBits = 0xFFFFFFFFu;
// The mappings the host makes: private and anonymous, readable and
// writable or not accessible at all (never executable), placed or not.
constexpr uint32_t kMapKind = MAP_TYPE | MAP_ANONYMOUS;
constexpr uint32_t kMapOptions = MAP_FIXED | MAP_FIXED_NOREPLACE | MAP_NORESERVE | MAP_STACK;
constexpr uint32_t kWritableAndExecutable = PROT_WRITE | PROT_EXEC;

// The system calls the child's own code makes once an image has run, each
// in the one form that code uses: writing its output to the pipe and the
// spool's files (and reading those back), private memory without a file (a page is writable or
// executable, never both; memory is given back with MADV_DONTNEED, the
// allocator's one advice), its signals, the watchdog timer and the clock,
// the TSC and CPUID switches (PR_SET_TSC, ARCH_SET_CPUID) around the host's
// entries, the C++ runtime's futex wakes (a single thread never waits),
// getpid (which the arena asks to see whether it is in a new process),
// closing a file other than the pipe, and exit. Anything else raises SIGSYS
// without running: the trap handler names it where the image made it;
// anywhere else it ends the child. So does a call of another architecture
// (a far jump to 64-bit code). No call changes a limit (setrlimit,
// prlimit64), opens a file or sleeps.
//
// rt_sigaction is let through only for the trap handler's signals, which the
// host sets at every call into the image: an image cannot catch or ignore
// any other (SIGTERM, SIGINT, SIGPIPE, SIGXCPU). The host also needs, after
// the filter and in the very form an image would use to disarm the
// watchdog, timer_settime and timer_delete on the watchdog's timer (arming
// it for each call, disarming it after, deleting it at the end; timer_create
// is refused, so it is the process's only timer) and rt_sigprocmask
// (sigsetjmp reads the mask, siglongjmp out of the trap handler sets it);
// rt_sigreturn, which sets the mask from the frame in memory, cannot be
// refused either. So the watchdog is no bound against a hostile image: the
// bounds are the parent's, which grants processor time as the calls and
// trapped accesses go and kills the child when it uses more, and
// RLIMIT_CPU, whose SIGKILL no mask or handler stops.
std::vector<AllowedCall> allowed_calls(int pipe, const std::vector<int> &writable) {
  std::vector<uint32_t> spools;
  for (int fd : writable) {
    spools.push_back(static_cast<uint32_t>(fd));
  }
  std::vector<uint32_t> outputs = spools;
  outputs.push_back(static_cast<uint32_t>(pipe));
  std::vector<uint32_t> trap_signals;
  for (int signal : Traps::kSignals) {
    trap_signals.push_back(static_cast<uint32_t>(signal));
  }
  return {
      {__NR_rt_sigreturn, {}},
      {__NR_sigreturn, {}},
      {__NR_rt_sigaction, {{0, kAllBits, trap_signals}}},
      {__NR_rt_sigprocmask, {}},
      {__NR_sigaltstack, {}},
      {__NR_prctl, {{0, kAllBits, {PR_SET_TSC}}}},
      {__NR_arch_prctl, {{0, kAllBits, {ARCH_SET_CPUID}}}},
      {__NR_timer_settime, {}},
      {__NR_timer_settime64, {}},
      {__NR_timer_delete, {}},
      {__NR_clock_gettime, {}},
      {__NR_clock_gettime64, {}},
      {__NR_write, {{0, kAllBits, outputs}}},
      {__NR_writev, {{0, kAllBits, outputs}}},
      {__NR_pread64, {{0, kAllBits, spools}}},
      {__NR_brk, {}},
      {__NR_mmap2,
       {{4, kAllBits, {kAllBits}},
        {2, ~static_cast<uint32_t>(PROT_READ | PROT_WRITE), {0}},
        {3, kMapKind, {MAP_PRIVATE | MAP_ANONYMOUS}},
        {3, ~(kMapKind | kMapOptions), {0}}}},
      {__NR_mprotect,
       {{2, ~static_cast<uint32_t>(PROT_READ | PROT_WRITE | PROT_EXEC), {0}},
        {2, kWritableAndExecutable, {kWritableAndExecutable}, true}}},
      {__NR_mremap, {{3, ~static_cast<uint32_t>(MREMAP_MAYMOVE), {0}}}},
      {__NR_munmap, {}},
      {__NR_madvise, {{2, kAllBits, {MADV_DONTNEED}}}},
      {__NR_futex, {{1, kAllBits, {FUTEX_WAKE, FUTEX_WAKE | FUTEX_PRIVATE_FLAG}}}},
      {__NR_getpid, {}},
      {__NR_close, {{0, kAllBits, {static_cast<uint32_t>(pipe)}, true}}},
      {__NR_exit, {}},
      {__NR_exit_group, {}},
  };
}

std::vector<sock_filter> filter_program(int pipe, const std::vector<int> &writable) {
  constexpr uint32_t kNumber = offsetof(seccomp_data, nr);
  constexpr uint32_t kArch = offsetof(seccomp_data, arch);
  auto argument = [](unsigned index) {
    return static_cast<uint32_t>(offsetof(seccomp_data, args) + 8 * index);
  };
  constexpr uint32_t kAllow = SECCOMP_RET_ALLOW;
  constexpr uint32_t kRefuse = SECCOMP_RET_TRAP;
  auto jump = [](uint32_t value, std::size_t taken, std::size_t not_taken) {
    return sock_filter(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, static_cast<uint8_t>(taken),
                                static_cast<uint8_t>(not_taken)));
  };
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArch),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_I386, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, kRefuse),
  };
  // Each call's block: its number, then each check (load, mask, one
  // comparison a value, the refusal after them), then the allowing return.
  for (const AllowedCall &call : allowed_calls(pipe, writable)) {
    std::vector<sock_filter> block;
    for (const ArgumentCheck &check : call.checks) {
      block.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument(check.index)));
      if (check.mask != kAllBits) {
        block.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, check.mask));
      }
      const std::size_t count = check.values.size();
      for (std::size_t i = 0; i < count; i++) {
        const std::size_t after = count - 1 - i;
        // A match jumps over the refusal (`values`) or onto it (`excluded`).
        if (check.excluded) {
          block.push_back(jump(check.values[i], after, i + 1 == count ? 1 : 0));
        } else {
          block.push_back(jump(check.values[i], after + 1, 0));
        }
      }
      block.push_back(BPF_STMT(BPF_RET | BPF_K, kRefuse));
    }
    block.push_back(BPF_STMT(BPF_RET | BPF_K, kAllow));
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kNumber));
    program.push_back(jump(call.number, 0, block.size()));
    program.insert(program.end(), block.begin(), block.end());
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, kRefuse));
  return program;
}

// 0, or the errno of the refusal.
int install_filter(int pipe, const std::vector<int> &writable) {
  std::vector<sock_filter> program = filter_program(pipe, writable);
  sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter, 0, 0) != 0) {
    return errno;
  }
  return 0;
}

// Writes one frame of `channel` from the child; false when it could not,
// which the parent learns from the shared page as lost output.
bool send_frame(Channel channel, const char *data, std::size_t length) {
  char header[kFrameHeader];
  header[0] = static_cast<char>(channel);
  auto size = static_cast<uint32_t>(length);
  std::memcpy(header + 1, &size, 4);
  using Piece = std::pair<const char *, const char *>;
  for (auto [next, end] : {Piece(header, header + kFrameHeader), Piece(data, data + length)}) {
    while (next < end) {
      ssize_t written = write(gPipe, next, static_cast<std::size_t>(end - next));
      if (written < 0 && errno != EINTR) {
        gShared->lost = 1;
        return false;
      }
      next += written > 0 ? written : 0;
    }
  }
  return true;
}

// A stream of the child that the parent writes for it (standard output,
// standard error, an output file): frames on the pipe. A failed write is
// lost output: the rest is dropped, and the parent ends with status 5.
class FramedOutput : public BufferedOutput<kFrameData> {
 public:
  explicit FramedOutput(Channel channel) : channel_(channel) {}

 protected:
  bool deliver(const char *data, std::size_t length) override {
    return send_frame(channel_, data, length);
  }

 private:
  Channel channel_;
};

FramedOutput *gOut = nullptr;
FramedOutput *gErr = nullptr;

// The command came to its end: what it wrote goes out, then the end frame.
void send_end() {
  gOut->pubsync();
  gErr->pubsync();
  send_frame(Channel::end, nullptr, 0);
}

// An allocation beyond RLIMIT_AS: what was written goes out, and the parent
// says what happened. Nothing here allocates.
void out_of_address_space() {
  gShared->exhausted = 1;
  gOut->pubsync();
  gErr->pubsync();
  _exit(kExitImageFault);
}

// What Confinement::kCpuSecondsVariable says, if it is set: a whole number
// of seconds from 1 up, anything else an ImageError.
std::optional<uint64_t> cpu_ceiling() {
  const char *text = std::getenv(Confinement::kCpuSecondsVariable);
  if (text == nullptr) {
    return std::nullopt;
  }
  uint64_t seconds = 0;
  const char *digit = text;
  for (; *digit >= '0' && *digit <= '9'; digit++) {
    auto value = static_cast<uint64_t>(*digit - '0');
    seconds = seconds > kMostCpuSeconds / 10 ? kMostCpuSeconds
                                             : std::min(seconds * 10 + value, kMostCpuSeconds);
  }
  if (digit == text || *digit != '\0' || seconds == 0) {
    throw ImageError(std::string(Confinement::kCpuSecondsVariable) +
                     " must be a whole number of seconds from 1 up, not \"" + text + "\"");
  }
  return seconds;
}

// A descriptor for `fd`'s file numbered 3 or above, `fd` closed: descriptors
// 0 to 2 are standard input, output and error even where those were closed
// when hwmsim started, so neither process mistakes one for the other.
int above_standard(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) {
    return fd;
  }
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  close(fd);
  return moved;
}

// Points descriptor `fd` (0 to 2) at /dev/null.
void to_null(int fd, int flags) {
  int null = open("/dev/null", flags | O_CLOEXEC);
  if (null >= 0 && null != fd) {
    dup2(null, fd);
    close(null);
  }
}

std::string frame_text(const std::vector<char> &data) { return {data.begin(), data.end()}; }

// The parent's side of the pipe: the frames copied out, the files the
// child's command opened written, and the child's progress followed. The
// parent grants the child processor time as it goes: once the plan is in,
// Confinement::kCallSeconds for each call into the image (as many as the
// steps planned at most) and Confinement::kTrapMicroseconds for each
// trapped access (Board::kMaxStepAccesses a step at most), from what the
// child had used when the plan came; a child that uses more, or that shows
// no progress (no frame, no trapped access) for Confinement::kIdleSeconds,
// is killed. Both counts are the child's word, which an image can forge up
// to those bounds, the RLIMIT_CPU of the same steps.
class Relay {
 public:
  Relay(int fd, pid_t child, std::ostream &out, std::ostream &err)
      : fd_(fd), child_(child), out_(out), err_(err) {
    clock_getcpuclockid(child, &cpu_clock_);
  }

  // Copies frames until the pipe ends and the child has ended; kills the
  // child when it breaks the protocol or its bounds.
  void run() {
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    std::vector<char> buffer(kFrameHeader + kFrameData);
    idle_since_ = now_us(CLOCK_MONOTONIC);
    bool open = true;
    while (open || !child_ended()) {
      if (open) {
        pollfd ready{fd_, POLLIN, 0};
        poll(&ready, 1, kLookMilliseconds);
        ssize_t got = 0;
        while ((got = read(fd_, buffer.data(), buffer.size())) > 0) {
          take(buffer.data(), static_cast<std::size_t>(got));
        }
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
          open = false;
        }
      } else {
        usleep(kLookMilliseconds * 1000);
      }
      look();
    }
    if (!pending_.empty()) {
      framed_ = false;
    }
    if (file_fd_ >= 0) {
      file_failed_ = close(file_fd_) != 0 || file_failed_;
      file_fd_ = -1;
    }
  }

  bool framed() const { return framed_; }
  bool ended() const { return ended_; }
  const std::string &call() const { return call_; }
  // Why the parent killed the child; empty when it did not.
  const std::string &killed() const { return killed_; }
  // The output file that could not be written; empty when none.
  std::string lost_file() const { return file_failed_ ? file_path_ : std::string(); }

 private:
  static uint64_t now_us(clockid_t clock) {
    timespec time{};
    if (clock_gettime(clock, &time) != 0) {
      return 0;
    }
    return static_cast<uint64_t>(time.tv_sec) * 1'000'000 +
           static_cast<uint64_t>(time.tv_nsec) / 1000;
  }

  bool child_ended() {
    siginfo_t info{};
    info.si_pid = 0;
    return waitid(P_PID, static_cast<id_t>(child_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == child_;
  }

  void kill_child(std::string why) {
    if (killed_.empty() && framed_) {
      killed_ = std::move(why);
    }
    kill(child_, SIGKILL);
  }

  // Splits what was read into frames and acts on each.
  void take(const char *data, std::size_t size) {
    idle_since_ = now_us(CLOCK_MONOTONIC);
    if (!framed_) {
      return;
    }
    pending_.insert(pending_.end(), data, data + size);
    std::size_t at = 0;
    while (pending_.size() - at >= kFrameHeader) {
      uint32_t length = 0;
      std::memcpy(&length, pending_.data() + at + 1, 4);
      auto channel = static_cast<Channel>(pending_[at]);
      if (length > kFrameData || !frame(channel, nullptr, length, true)) {
        framed_ = false;
        pending_.clear();
        kill(child_, SIGKILL);
        return;
      }
      if (pending_.size() - at - kFrameHeader < length) {
        break;
      }
      std::vector<char> body(
          pending_.begin() + static_cast<std::ptrdiff_t>(at + kFrameHeader),
          pending_.begin() + static_cast<std::ptrdiff_t>(at + kFrameHeader + length));
      frame(channel, &body, length, false);
      at += kFrameHeader + length;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
  }

  // Whether a frame of `channel` and `length` may come now; with `body`,
  // acts on it.
  bool frame(Channel channel, const std::vector<char> *body, uint32_t length, bool check) {
    switch (channel) {
      case Channel::out:
      case Channel::err:
        if (!check) {
          std::ostream &to = channel == Channel::out ? out_ : err_;
          to.write(body->data(), static_cast<std::streamsize>(body->size()));
          to.flush();
        }
        return !ended_;
      case Channel::plan:
        if (check) {
          return !planned_ && length == sizeof(uint64_t);
        }
        std::memcpy(&steps_, body->data(), sizeof steps_);
        planned_ = true;
        cpu_at_plan_us_ = now_us(cpu_clock_);
        return true;
      case Channel::call:
        if (check) {
          return planned_ && !ended_ && length <= kMostCallName;
        }
        call_ = frame_text(*body);
        calls_++;
        return true;
      case Channel::open_file:
        if (check) {
          return file_fd_ < 0 && !file_failed_ && calls_ == 0 && !ended_ && length > 0;
        }
        open_file(frame_text(*body));
        return true;
      case Channel::file:
        if (!check) {
          write_file(*body);
        }
        return !file_path_.empty() && !ended_;
      case Channel::end:
        if (!check) {
          ended_ = true;
        }
        return length == 0 && !ended_;
    }
    return false;
  }

  // The child checked the path and created the file before its first step;
  // the parent writes it from here on.
  void open_file(const std::string &path) {
    file_path_ = path;
    file_fd_ = above_standard(open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    file_failed_ = file_fd_ < 0;
  }

  void write_file(const std::vector<char> &data) {
    const char *next = data.data();
    const char *end = next + data.size();
    while (!file_failed_ && next < end) {
      ssize_t written = write(file_fd_, next, static_cast<std::size_t>(end - next));
      if (written < 0 && errno != EINTR) {
        file_failed_ = true;
      }
      next += written > 0 ? written : 0;
    }
  }

  // Follows the child's progress and ends it past its bounds.
  void look() {
    if (!planned_ || !killed_.empty()) {
      return;
    }
    uint32_t accesses = gShared->accesses;
    if (accesses != last_accesses_) {
      accesses_ += accesses - last_accesses_;
      last_accesses_ = accesses;
      idle_since_ = now_us(CLOCK_MONOTONIC);
    }
    const uint64_t steps = std::max<uint64_t>(steps_, 1);
    const uint64_t granted_us =
        cpu_at_plan_us_ +
        std::clamp<uint64_t>(calls_, 1, steps) * Confinement::kCallSeconds * 1'000'000 +
        std::min<uint64_t>(accesses_, steps * Board::kMaxStepAccesses) *
            Confinement::kTrapMicroseconds;
    grow_files(std::clamp<uint64_t>(calls_, 1, steps),
               std::min<uint64_t>(accesses_, steps * Board::kMaxStepAccesses));
    const uint64_t used_us = now_us(cpu_clock_);
    if (used_us > granted_us) {
      kill_child("the image's process used " + std::to_string(used_us / 1'000'000) +
                 " s of processor time, more than its progress earns (" +
                 std::to_string(Confinement::kCallSeconds) + " s a call into the image and " +
                 std::to_string(Confinement::kTrapMicroseconds) +
                 " microseconds a trapped access)");
    } else if (now_us(CLOCK_MONOTONIC) - idle_since_ > Confinement::kIdleSeconds * 1'000'000) {
      kill_child("the image's process showed no progress in " +
                 std::to_string(Confinement::kIdleSeconds) +
                 " s (no output, no trapped access): it was waiting for nothing that comes");
    }
  }

  // Raises the child's RLIMIT_FSIZE (its soft limit, up to the hard one it
  // set itself) to what `calls` and `accesses` earn.
  void grow_files(uint64_t calls, uint64_t accesses) {
    const uint64_t earned = Confinement::kFileBytesAtStart +
                            calls * Confinement::kFileBytesPerCall +
                            accesses * Confinement::kFileBytesPerAccess;
    if (earned <= file_bytes_) {
      return;
    }
    rlimit limit{};
    if (prlimit(child_, RLIMIT_FSIZE, nullptr, &limit) != 0) {
      return;
    }
    limit.rlim_cur = static_cast<rlim_t>(std::min<uint64_t>(earned, limit.rlim_max));
    if (prlimit(child_, RLIMIT_FSIZE, &limit, nullptr) == 0) {
      file_bytes_ = earned;
    }
  }

  int fd_;
  pid_t child_;
  std::ostream &out_;
  std::ostream &err_;
  clockid_t cpu_clock_ = CLOCK_MONOTONIC;
  std::vector<char> pending_;
  bool framed_ = true;
  bool planned_ = false;
  bool ended_ = false;
  uint64_t steps_ = 0;
  uint64_t calls_ = 0;
  uint64_t cpu_at_plan_us_ = 0;
  uint32_t last_accesses_ = 0;
  uint64_t accesses_ = 0;
  uint64_t idle_since_ = 0;
  uint64_t file_bytes_ = Confinement::kFileBytesAtStart;
  std::string call_ = "start";
  std::string killed_;
  std::string file_path_;
  int file_fd_ = -1;
  bool file_failed_ = false;
};

// What the kernel says of a child that ended: its wait status, its
// RLIMIT_CPU in seconds and the processor time it used. Unlike
// anything in the shared page or on the pipe, none of it can be forged by
// the image.
struct ChildEnd {
  int wait_status = 0;
  rlim_t cpu_limit = RLIM_INFINITY;
  uint64_t cpu_used_us = 0;
};

// Waits for the child to end and reads its RLIMIT_CPU before it is reaped.
ChildEnd wait_for(pid_t child) {
  ChildEnd end;
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  rlimit limit{RLIM_INFINITY, RLIM_INFINITY};
  if (prlimit(child, RLIMIT_CPU, nullptr, &limit) == 0) {
    end.cpu_limit = limit.rlim_cur;
  }
  rusage usage{};
  while (wait4(child, &end.wait_status, 0, &usage) < 0 && errno == EINTR) {
  }
  auto micros = [](const timeval &time) {
    return static_cast<uint64_t>(time.tv_sec) * 1'000'000 + static_cast<uint64_t>(time.tv_usec);
  };
  end.cpu_used_us = micros(usage.ru_utime) + micros(usage.ru_stime);
  return end;
}

// Whether the child was ended by its RLIMIT_CPU: SIGKILL at the limit (soft
// and hard are equal) or SIGXCPU.
bool used_up_processor_time(const ChildEnd &end) {
  if (!WIFSIGNALED(end.wait_status) || end.cpu_limit == RLIM_INFINITY) {
    return false;
  }
  int signal = WTERMSIG(end.wait_status);
  return signal == SIGXCPU ||
         (signal == SIGKILL &&
          end.cpu_used_us * 100 >= uint64_t{end.cpu_limit} * 1'000'000 * kKilledAtLimitPercent);
}

// The parent's status for a child that ended, with one line on `err`
// unless the child ended of its own with its command's status. The call it
// names is the child's word, the last it sent before a call into the image,
// which a hostile image can forge as it can the other frames: only the ends
// that the kernel reports (the signal, RLIMIT_CPU and the processor time
// used) and the parent's own bounds are the parent's own knowledge.
int account(const ChildEnd &end, const Relay &relay, std::ostream &err) {
  const int wait_status = end.wait_status;
  const std::string lost_file = relay.lost_file();
  std::string what;
  int status = kExitImageFault;
  if (!lost_file.empty()) {
    // The child's own status is kept where it is worse (an internal error).
    print_message(err, "cannot write the timeline " + lost_file);
    status = kExitOutput;
    if (WIFEXITED(wait_status) && relay.ended() && relay.framed()) {
      return combined_exit_status(WEXITSTATUS(wait_status), kExitOutput);
    }
  }
  if (WIFEXITED(wait_status) && relay.ended() && relay.framed() && relay.killed().empty() &&
      gShared->lost == 0) {
    return WEXITSTATUS(wait_status);
  }
  if (gShared->lost != 0 && relay.framed()) {
    status = kExitOutput;
    what = "the image's process could not write its output to hwmsim";
  } else if (!relay.killed().empty()) {
    status = kExitRunaway;
    what = relay.killed();
  } else if (used_up_processor_time(end)) {
    status = kExitRunaway;
    what = "the image's process used up its processor time (RLIMIT_CPU, " +
           std::to_string(uint64_t{end.cpu_limit}) + " s)";
  } else if (!relay.framed()) {
    what = "the image's process wrote to the pipe what its own code never writes";
  } else if (gShared->exhausted != 0) {
    what = "the image's process used up its address space (RLIMIT_AS, " +
           std::to_string(gShared->limit_mib) + " MiB)";
  } else if (WIFSIGNALED(wait_status)) {
    int signal = WTERMSIG(wait_status);
    if (signal == SIGVTALRM) {
      status = kExitRunaway;
      what = "the image's process was killed by its watchdog's signal (SIGVTALRM)";
    } else if (signal == SIGXFSZ) {
      what =
          "the image's process wrote more to its temporary file than its progress earns "
          "(RLIMIT_FSIZE)";
    } else if (signal == SIGSYS) {
      what = "the image's process made a system call that the kernel's filter refuses";
    } else {
      what = "the image's process was killed by signal " + std::to_string(signal) + " (" +
             strsignal(signal) + ")";
    }
  } else {
    what = "the image's process ended with status " + std::to_string(WEXITSTATUS(wait_status)) +
           " before its command was done";
  }
  print_message(err, relay.call() + ": " + what);
  return lost_file.empty() ? status : combined_exit_status(status, kExitOutput);
}

}  // namespace

void Confinement::check_available() {
  pid_t child = fork();
  if (child < 0) {
    throw ImageError(std::string("cannot confine the image: fork: ") + std::strerror(errno));
  }
  if (child == 0) {
    _exit(install_filter(STDERR_FILENO + 1, {}));
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    int error = WIFEXITED(status) ? WEXITSTATUS(status) : EINVAL;
    throw ImageError(std::string("cannot confine the image: seccomp filter: ") +
                     std::strerror(error));
  }
}

std::optional<int> Confinement::split(std::ostream &out, std::ostream &err) {
  if (gSplit) {
    return std::nullopt;
  }
  gSplit = true;
  gCpuCeiling = cpu_ceiling();
  out.flush();
  err.flush();
  void *page =
      mmap(nullptr, sizeof(SharedState), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  int ends[2];
  if (page == MAP_FAILED || pipe2(ends, O_CLOEXEC) != 0) {
    throw ImageError(std::string("cannot confine the image: ") + std::strerror(errno));
  }
  ends[0] = above_standard(ends[0]);
  ends[1] = above_standard(ends[1]);
  if (ends[0] < 0 || ends[1] < 0) {
    throw ImageError(std::string("cannot confine the image: ") + std::strerror(errno));
  }
  gShared = new (page) SharedState{0, 0, 0, 0};
  const pid_t parent = getpid();
  pid_t child = fork();
  if (child < 0) {
    throw ImageError(std::string("cannot confine the image: fork: ") + std::strerror(errno));
  }
  if (child == 0) {
    close(ends[0]);
    // The child ends with the parent, whatever it blocks or ignores: no
    // image outlives the hwmsim that runs it.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0 || getppid() != parent) {
      _exit(kExitInternal);
    }
    gPipe = ends[1];
    // Only the pipe and what the command opens from here on are written;
    // the caller's standard output and error are the parent's alone.
    close_range(STDERR_FILENO + 1, static_cast<unsigned>(gPipe) - 1, 0);
    close_range(static_cast<unsigned>(gPipe) + 1, ~0u, 0);
    if (fcntl(STDIN_FILENO, F_GETFD) < 0) {
      to_null(STDIN_FILENO, O_RDONLY);
    }
    to_null(STDOUT_FILENO, O_WRONLY);
    to_null(STDERR_FILENO, O_WRONLY);
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, kAddressSpaceBytes);
    limit.rlim_max = std::min<rlim_t>(limit.rlim_max, kAddressSpaceBytes);
    setrlimit(RLIMIT_AS, &limit);
    getrlimit(RLIMIT_AS, &limit);
    gShared->limit_mib = static_cast<uint32_t>(limit.rlim_cur >> 20);
    // A death by a signal writes no core file: that would be a file the
    // image's process writes without a system call.
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    Traps::count_accesses_in(&gShared->accesses);
    gOut = new FramedOutput(Channel::out);
    gErr = new FramedOutput(Channel::err);
    out.rdbuf(gOut);
    err.rdbuf(gErr);
    std::atexit(send_end);
    std::set_new_handler(out_of_address_space);
    return std::nullopt;
  }
  close(ends[1]);
  Relay relay(ends[0], child, out, err);
  relay.run();
  close(ends[0]);
  ChildEnd end = wait_for(child);
  out.flush();
  return account(end, relay, err);
}

uint64_t Confinement::cpu_seconds(std::size_t steps) {
  constexpr uint64_t kMostSteps = (kMostCpuSeconds - kStartSeconds) / kStepSeconds;
  return kStartSeconds + std::min<uint64_t>(steps, kMostSteps) * kStepSeconds;
}

void Confinement::plan_steps(std::size_t steps) {
  if (gShared == nullptr || gPipe < 0 || gCpuBounded) {
    return;
  }
  uint64_t seconds = std::min(cpu_seconds(steps), gCpuCeiling.value_or(kMostCpuSeconds));
  rlimit limit{};
  getrlimit(RLIMIT_CPU, &limit);
  for (rlim_t caller : {limit.rlim_cur, limit.rlim_max}) {
    if (caller != RLIM_INFINITY) {
      seconds = std::min<uint64_t>(seconds, caller);
    }
  }
  limit.rlim_cur = static_cast<rlim_t>(seconds);
  limit.rlim_max = static_cast<rlim_t>(seconds);
  if (setrlimit(RLIMIT_CPU, &limit) != 0) {
    throw ImageError(std::string("cannot bound the image's processor time: ") +
                     std::strerror(errno));
  }
  // The files the child writes after the filter (the spool's) hold what
  // the parent grants as the command goes, and at most what its steps
  // earn; the caller's own limit, if lower, stays.
  rlimit files{};
  getrlimit(RLIMIT_FSIZE, &files);
  const uint64_t most_files =
      kFileBytesAtStart + std::min<uint64_t>(steps, kMostFileSteps) *
                              (kFileBytesPerCall + Board::kMaxStepAccesses * kFileBytesPerAccess);
  files.rlim_max = static_cast<rlim_t>(std::min<uint64_t>(files.rlim_max, most_files));
  files.rlim_cur = static_cast<rlim_t>(std::min<uint64_t>(files.rlim_max, kFileBytesAtStart));
  if (setrlimit(RLIMIT_FSIZE, &files) != 0) {
    throw ImageError(std::string("cannot bound the image's files: ") + std::strerror(errno));
  }
  // The command has read its input: standard input is no longer needed.
  to_null(STDIN_FILENO, O_RDONLY);
  auto planned = static_cast<uint64_t>(steps);
  send_frame(Channel::plan, reinterpret_cast<const char *>(&planned), sizeof planned);
  gCpuBounded = true;
}

bool Confinement::confined() { return gShared != nullptr && gPipe >= 0; }

void Confinement::allow_writes_to(int fd) {
  if (!confined()) {
    return;
  }
  if (gFiltered) {
    throw std::logic_error("a descriptor to write allowed after the filter");
  }
  gWritable.push_back(fd);
}

std::unique_ptr<std::streambuf> Confinement::output_file(const std::string &path) {
  if (!confined() || gFiltered) {
    throw std::logic_error("an output file for the parent outside the child, or after the filter");
  }
  send_frame(Channel::open_file, path.data(), path.size());
  return std::make_unique<FramedOutput>(Channel::file);
}

void Confinement::before_call(const std::string &name) {
  if (!confined()) {
    return;
  }
  if (!gFiltered && !gCpuBounded) {
    throw std::logic_error("an image call before its command planned its steps");
  }
  gOut->pubsync();
  gErr->pubsync();
  send_frame(Channel::call, name.data(), std::min(name.size(), kMostCallName));
  if (!gFiltered) {
    int error = install_filter(gPipe, gWritable);
    if (error != 0) {
      throw ImageError(std::string("cannot confine the image: seccomp filter: ") +
                       std::strerror(error));
    }
    gFiltered = true;
  }
}

}  // namespace hwmsim
