// The confined child: the split, the seccomp filter, the child's limits, the
// pipe between the two processes and the parent's account of the child's
// end.
#include "Confinement.h"

#include <asm/prctl.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <vector>

#include "Board.h"
#include "Message.h"
#include "PeImage.h"
#include "Traps.h"

namespace hwmsim {

namespace {

// What a frame on the pipe carries.
enum class Channel : uint8_t { out = 1, err = 2 };
// A frame: its channel, its length (4 bytes, host order), its bytes.
constexpr std::size_t kFrameHeader = 5;
constexpr std::size_t kFrameData = 64 * 1024;

// What the child leaves for the parent in a page both share: the call it is
// in, whether its command came to an end of its own (set as it exits) and
// whether it ran out of address space.
struct SharedState {
  char call[256];
  volatile uint32_t finished;
  volatile uint32_t exhausted;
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

// The processor time a step may take, and the most that RLIMIT_CPU holds.
constexpr uint64_t kStepSeconds =
    Board::kMaxStepAccesses * Confinement::kTrapMicroseconds / 1'000'000;
constexpr uint64_t kMostCpuSeconds = static_cast<uint64_t>(RLIM_INFINITY) - 1;
static_assert(kStepSeconds > 0);
// The kernel checks RLIMIT_CPU against processor time sampled at its clock
// ticks, while the child's usage that the parent reads is the precise one:
// on a loaded machine the two differ by tens of milliseconds or more. A
// SIGKILL counts as the limit's when the child used at least this share of
// the limit.
constexpr uint64_t kKilledAtLimitPercent = 75;

// The system calls the child's own code makes once an image has run:
// writing its output, memory without a file, its signals, the watchdog
// timer and the clock, the TSC and CPUID switches (PR_SET_TSC,
// ARCH_SET_CPUID) around the host's entries, the C++ runtime's futex wakes
// and getpid (which the arena asks to see whether it is in a new process),
// and exit. Anything else raises
// SIGSYS without running: the trap handler names it where the image made it;
// anywhere else it ends the child. So does a call of another architecture
// (a far jump to 64-bit code). No call changes a limit (setrlimit,
// prlimit64).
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
// bound is RLIMIT_CPU, whose SIGKILL no mask or handler stops.
std::vector<sock_filter> filter_program() {
  constexpr uint32_t kNumber = offsetof(seccomp_data, nr);
  constexpr uint32_t kArch = offsetof(seccomp_data, arch);
  auto argument = [](unsigned index) {
    return static_cast<uint32_t>(offsetof(seccomp_data, args) + 8 * index);
  };
  constexpr uint32_t kAllow = SECCOMP_RET_ALLOW;
  constexpr uint32_t kRefuse = SECCOMP_RET_TRAP;
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArch),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_I386, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, kRefuse),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kNumber),
  };
  for (uint32_t number :
       {__NR_brk, __NR_munmap, __NR_mremap, __NR_mprotect, __NR_madvise, __NR_rt_sigprocmask,
        __NR_sigaltstack, __NR_rt_sigreturn, __NR_sigreturn, __NR_timer_settime,
        __NR_timer_settime64, __NR_timer_delete, __NR_clock_gettime, __NR_clock_gettime64,
        __NR_futex, __NR_getpid, __NR_close, __NR_exit, __NR_exit_group}) {
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, number, 0, 1));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, kAllow));
  }
  // A call allowed only with one argument so: the number, the argument's
  // index, the comparison and its value.
  struct Rule {
    uint32_t number;
    unsigned index;
    uint16_t comparison;
    uint32_t value;
  };
  // Output goes to the pipe and the files the command opened, never to
  // descriptors 0 to 2; memory is mapped from no file.
  const Rule rules[] = {
      {__NR_write, 0, BPF_JGE, 3},
      {__NR_writev, 0, BPF_JGE, 3},
      {__NR_mmap2, 4, BPF_JEQ, 0xFFFFFFFFu},
      {__NR_prctl, 0, BPF_JEQ, PR_SET_TSC},
      {__NR_arch_prctl, 0, BPF_JEQ, ARCH_SET_CPUID},
  };
  for (const Rule &rule : rules) {
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, rule.number, 0, 4));
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument(rule.index)));
    program.push_back(BPF_JUMP(BPF_JMP | rule.comparison | BPF_K, rule.value, 0, 1));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, kAllow));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, kRefuse));
  }
  // rt_sigaction of a trap signal: each comparison that matches jumps over
  // the ones after it and the refusal to the allowing return.
  constexpr auto kSignals = static_cast<uint8_t>(std::size(Traps::kSignals));
  program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_rt_sigaction, 0, kSignals + 3));
  program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument(0)));
  for (uint8_t i = 0; i < kSignals; i++) {
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(Traps::kSignals[i]),
                               static_cast<uint8_t>(kSignals - i), 0));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, kRefuse));
  program.push_back(BPF_STMT(BPF_RET | BPF_K, kAllow));
  program.push_back(BPF_STMT(BPF_RET | BPF_K, kRefuse));
  return program;
}

// 0, or the errno of the refusal.
int install_filter() {
  std::vector<sock_filter> program = filter_program();
  sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter, 0, 0) != 0) {
    return errno;
  }
  return 0;
}

// The child's standard output or standard error: frames on the pipe. A
// failed write (the parent gone) drops the rest.
class FramedOutput : public std::streambuf {
 public:
  explicit FramedOutput(Channel channel) : channel_(channel) {
    setp(buffer_ + kFrameHeader, buffer_ + sizeof buffer_);
  }

 protected:
  int_type overflow(int_type c) override {
    if (sync() != 0) {
      return traits_type::eof();
    }
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }

  int sync() override {
    auto length = static_cast<uint32_t>(pptr() - pbase());
    setp(buffer_ + kFrameHeader, buffer_ + sizeof buffer_);
    if (length == 0 || failed_) {
      return failed_ ? -1 : 0;
    }
    buffer_[0] = static_cast<char>(channel_);
    std::memcpy(buffer_ + 1, &length, 4);
    const char *next = buffer_;
    const char *end = buffer_ + kFrameHeader + length;
    while (next < end) {
      ssize_t written = write(gPipe, next, static_cast<std::size_t>(end - next));
      if (written < 0 && errno != EINTR) {
        failed_ = true;
        return -1;
      }
      next += written > 0 ? written : 0;
    }
    return 0;
  }

 private:
  Channel channel_;
  bool failed_ = false;
  char buffer_[kFrameHeader + kFrameData];
};

void mark_finished() { gShared->finished = 1; }

FramedOutput *gOut = nullptr;
FramedOutput *gErr = nullptr;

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

// Reads exactly `size` bytes; false at the end of the pipe.
bool read_exactly(int fd, char *into, std::size_t size) {
  while (size > 0) {
    ssize_t got = read(fd, into, size);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return false;
    }
    into += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// Copies the child's frames until the pipe ends; false when something on
// it was no frame (the rest is read and dropped, so the child never blocks).
bool relay(int fd, std::ostream &out, std::ostream &err) {
  std::vector<char> data(kFrameData);
  char header[kFrameHeader];
  while (read_exactly(fd, header, sizeof header)) {
    uint32_t length = 0;
    std::memcpy(&length, header + 1, 4);
    auto channel = static_cast<Channel>(header[0]);
    if (length > kFrameData || (channel != Channel::out && channel != Channel::err) ||
        !read_exactly(fd, data.data(), length)) {
      ssize_t got = 0;
      while ((got = read(fd, data.data(), data.size())) > 0 || (got < 0 && errno == EINTR)) {
      }
      return false;
    }
    std::ostream &to = channel == Channel::out ? out : err;
    to.write(data.data(), length);
    to.flush();
  }
  return true;
}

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
// names is the child's word, the last it wrote in the shared page before a
// call into the image, which a hostile image can overwrite: only the ends
// that the kernel reports (the signal, RLIMIT_CPU and the processor time
// used) are the parent's own knowledge.
int account(const ChildEnd &end, bool framed, const std::string &call, std::ostream &err) {
  const int wait_status = end.wait_status;
  if (WIFEXITED(wait_status) && gShared->finished != 0 && framed) {
    return WEXITSTATUS(wait_status);
  }
  std::string what;
  int status = kExitImageFault;
  if (used_up_processor_time(end)) {
    status = kExitRunaway;
    what = "the image's process used up its processor time (RLIMIT_CPU, " +
           std::to_string(uint64_t{end.cpu_limit}) + " s)";
  } else if (!framed) {
    what = "the image's process wrote to the pipe what its own code never writes";
  } else if (gShared->exhausted != 0) {
    what = "the image's process used up its address space (RLIMIT_AS, " +
           std::to_string(gShared->limit_mib) + " MiB)";
  } else if (WIFSIGNALED(wait_status)) {
    int signal = WTERMSIG(wait_status);
    if (signal == SIGVTALRM) {
      status = kExitRunaway;
      what = "the image's process was killed by its watchdog's signal (SIGVTALRM)";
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
  print_message(err, call + ": " + what);
  return status;
}

}  // namespace

void Confinement::check_available() {
  pid_t child = fork();
  if (child < 0) {
    throw ImageError(std::string("cannot confine the image: fork: ") + std::strerror(errno));
  }
  if (child == 0) {
    _exit(install_filter());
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
  gShared = new (page) SharedState{"start", 0, 0, 0};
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
    // Only the pipe and what the command opens from here on are written.
    close_range(3, static_cast<unsigned>(gPipe) - 1, 0);
    close_range(static_cast<unsigned>(gPipe) + 1, ~0u, 0);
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
    gOut = new FramedOutput(Channel::out);
    gErr = new FramedOutput(Channel::err);
    out.rdbuf(gOut);
    err.rdbuf(gErr);
    std::atexit(mark_finished);
    std::set_new_handler(out_of_address_space);
    return std::nullopt;
  }
  close(ends[1]);
  bool framed = relay(ends[0], out, err);
  close(ends[0]);
  ChildEnd end = wait_for(child);
  std::string call(gShared->call, strnlen(gShared->call, sizeof gShared->call));
  out.flush();
  return account(end, framed, call, err);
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
  gCpuBounded = true;
}

void Confinement::before_call(const std::string &name) {
  if (gShared == nullptr || gPipe < 0) {
    return;
  }
  std::size_t length = std::min(name.size(), sizeof gShared->call - 1);
  std::memcpy(gShared->call, name.data(), length);
  gShared->call[length] = '\0';
  if (!gFiltered) {
    if (!gCpuBounded) {
      throw std::logic_error("an image call before its command planned its steps");
    }
    int error = install_filter();
    if (error != 0) {
      throw ImageError(std::string("cannot confine the image: seccomp filter: ") +
                       std::strerror(error));
    }
    gFiltered = true;
  }
}

}  // namespace hwmsim
