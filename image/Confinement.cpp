// The confined child: the split, the seccomp filter, the pipe between the
// two processes and the parent's account of the child's end.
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
#include <streambuf>
#include <vector>

#include "Message.h"
#include "PeImage.h"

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

// The system calls the child's own code makes once an image has run:
// writing its output, memory without a file, its signals, the watchdog
// timer and the clock, the TSC and CPUID switches (PR_SET_TSC,
// ARCH_SET_CPUID) around the host's entries, the C++ runtime's futex wakes
// and getpid (which the arena asks to see whether it is in a new process),
// and exit. Anything else raises
// SIGSYS without running: the trap handler names it where the image made it;
// anywhere else it ends the child. So does a call of another architecture
// (a far jump to 64-bit code).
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
  for (uint32_t number : {__NR_brk,
                          __NR_munmap,
                          __NR_mremap,
                          __NR_mprotect,
                          __NR_madvise,
                          __NR_rt_sigaction,
                          __NR_rt_sigprocmask,
                          __NR_sigaltstack,
                          __NR_rt_sigreturn,
                          __NR_sigreturn,
                          __NR_timer_settime,
                          __NR_timer_settime64,
                          __NR_timer_delete,
                          __NR_clock_gettime,
                          __NR_clock_gettime64,
                          __NR_futex,
                          __NR_getpid,
                          __NR_close,
                          __NR_exit,
                          __NR_exit_group}) {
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

// The parent's status for a child that ended, with one line on `err`
// unless the child ended of its own with its command's status.
int account(int wait_status, bool framed, const std::string &call, std::ostream &err) {
  if (WIFEXITED(wait_status) && gShared->finished != 0 && framed) {
    return WEXITSTATUS(wait_status);
  }
  std::string what;
  int status = kExitImageFault;
  if (!framed) {
    what = "the image's process wrote to the pipe what its own code never writes";
  } else if (gShared->exhausted != 0) {
    what = "the image's process used up its address space (RLIMIT_AS, " +
           std::to_string(gShared->limit_mib) + " MiB)";
  } else if (WIFSIGNALED(wait_status)) {
    int signal = WTERMSIG(wait_status);
    if (signal == SIGVTALRM || signal == SIGXCPU) {
      status = kExitRunaway;
      what = "the image's process exhausted its processor time";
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
  out.flush();
  err.flush();
  void *page =
      mmap(nullptr, sizeof(SharedState), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  int ends[2];
  if (page == MAP_FAILED || pipe2(ends, O_CLOEXEC) != 0) {
    throw ImageError(std::string("cannot confine the image: ") + std::strerror(errno));
  }
  gShared = new (page) SharedState{"start", 0, 0, 0};
  pid_t child = fork();
  if (child < 0) {
    throw ImageError(std::string("cannot confine the image: fork: ") + std::strerror(errno));
  }
  if (child == 0) {
    close(ends[0]);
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
  int wait_status = 0;
  while (waitpid(child, &wait_status, 0) < 0 && errno == EINTR) {
  }
  std::string call(gShared->call, strnlen(gShared->call, sizeof gShared->call));
  out.flush();
  return account(wait_status, framed, call, err);
}

void Confinement::before_call(const std::string &name) {
  if (gShared == nullptr || gPipe < 0) {
    return;
  }
  std::size_t length = std::min(name.size(), sizeof gShared->call - 1);
  std::memcpy(gShared->call, name.data(), length);
  gShared->call[length] = '\0';
  if (!gFiltered) {
    int error = install_filter();
    if (error != 0) {
      throw ImageError(std::string("cannot confine the image: seccomp filter: ") +
                       std::strerror(error));
    }
    gFiltered = true;
  }
}

}  // namespace hwmsim
