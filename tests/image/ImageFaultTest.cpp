// Hand-made images, each a copy of the built image with a few bytes of its
// entry point or headers changed, run by hwmsim itself: every fault the image
// can commit ends the run with one line naming it and its RVA and exit
// status 6 (3 for a call that makes no progress); the images the loader must
// refuse give 2, and so does a kernel that cannot confine the image. A system
// call never reaches the system, through whichever entry, not even once the
// image has written "allow" into the user dispatch selector: its write to
// standard error leaves nothing there, its write to a file descriptor that
// hwmsim inherited leaves the file empty, and its exit_group(0) does not
// make hwmsim's status 0. Whatever the image leaves in the segment registers
// or EFLAGS ends with one line too, never with a death by signal. An image
// that disarms the watchdog with the calls the host's code needs and then
// loops still ends, by RLIMIT_CPU, with one line and status 3.
#include <cpuid.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/futex.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ImageProvider.h"
#include "PatchedImage.h"
#include "PeImage.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

std::string file_text(const std::string &path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

uint32_t field(const Bytes &bytes, uint32_t offset) {
  uint32_t value = 0;
  std::memcpy(&value, &bytes[offset], 4);
  return value;
}

// Writes `image` as STEM.efi with the built map beside it; returns STEM.
std::string write_image(const std::string &name, const Bytes &image) {
  std::string stem = testing::TempDir() + "fault-" + std::to_string(getpid()) + "-" + name;
  std::ofstream(stem + ".efi", std::ios::binary)
      .write(reinterpret_cast<const char *>(image.data()),
             static_cast<std::streamsize>(image.size()));
  std::filesystem::copy_file(hwmsim::FirmwareImage::map_beside(HWM_TEST_IMAGE), stem + ".map",
                             std::filesystem::copy_options::overwrite_existing);
  return stem;
}

// Writes `image` with the built map beside it and runs `hwmsim --image` on it
// with the command `words` (read 14), in a child that runs `prelude` first.
Result run_image(
    const std::string &name, const Bytes &image, const std::function<void()> &prelude = [] {},
    const std::string &words = "read 14") {
  std::string stem = write_image(name, image);
  std::string command = std::string("\"") + HWM_TEST_HWMSIM + "\" --image \"" + stem + ".efi\" " +
                        words + " >\"" + stem + ".out\" 2>\"" + stem + ".err\"";
  Result result;
  pid_t child = fork();
  if (child == 0) {
    prelude();
    execl("/bin/sh", "sh", "-c", command.c_str(), nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = file_text(stem + ".out");
  result.err = file_text(stem + ".err");
  for (const char *suffix : {".efi", ".map", ".out", ".err"}) {
    std::filesystem::remove(stem + suffix);
  }
  return result;
}

// Makes this process's kernel, and its children's, refuse the prctl
// `option` (syscall user dispatch, a seccomp filter) as a kernel without it
// does.
void refuse_prctl(uint32_t option) {
  constexpr uint32_t kNumber = offsetof(seccomp_data, nr);
  constexpr uint32_t kOption = offsetof(seccomp_data, args);
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kNumber),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_prctl, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kOption),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, option, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter, 0, 0) != 0) {
    _exit(126);
  }
}

// The address of a symbol of the hwmsim program, as linked.
uint32_t hwmsim_symbol(const std::string &name) {
  std::string command = std::string("nm \"") + HWM_TEST_HWMSIM + "\"";
  FILE *listing = popen(command.c_str(), "r");
  char line[512];
  uint32_t address = 0;
  while (listing != nullptr && std::fgets(line, sizeof line, listing) != nullptr) {
    unsigned value = 0;
    char type = 0;
    char symbol[400] = {};
    if (std::sscanf(line, "%x %c %399s", &value, &type, symbol) == 3 && name == symbol) {
      address = value;
    }
  }
  if (listing != nullptr) {
    pclose(listing);
  }
  return address;
}

// An inherited descriptor that hwmsim is handed open, and the file behind it.
constexpr int kInheritedDescriptor = 5;
std::string inherited_file() {
  return testing::TempDir() + "fault-inherited-" + std::to_string(getpid());
}

class ImageFault : public testing::Test {
 protected:
  void SetUp() override {
    std::string text = file_text(HWM_TEST_IMAGE);
    image_.assign(text.begin(), text.end());
    uint32_t pe = field(image_, 0x3C);
    optional_ = pe + 24;
    sections_ = optional_ + (field(image_, pe + 4 + 16) & 0xFFFF);
    // Section alignment equals file alignment: an RVA is its file offset.
    entry_ = field(image_, optional_ + 16);
  }

  // The code in place of the entry point's. A base relocation in its bytes would be applied
  // to the code at load, so each one there becomes padding (IMAGE_REL_BASED_ABSOLUTE).
  Bytes at_entry(const Bytes &code) const { return at(entry_, code); }

  // The code at `rva` (a file offset too).
  Bytes at(uint32_t rva, const Bytes &code) const {
    return hwmsim::test::with_code_at(image_, rva, code);
  }

  // What a fast entry's system call at `offset` ends in.
  std::string fast_entry(bool taken, uint32_t offset) const {
    return taken ? "a system call through the fast entry (syscall or sysenter)"
                 : "an invalid instruction at image " + rva(offset);
  }

  std::string rva(uint32_t offset) const {
    char text[16];
    std::snprintf(text, sizeof text, "rva 0x%08x", entry_ + offset);
    return text;
  }

  Bytes image_;
  uint32_t optional_ = 0;
  uint32_t sections_ = 0;
  uint32_t entry_ = 0;
};

// System calls through each entry, as the image may try them. The fast
// entries take the vdso's convention: SYSCALL's third argument in EBP (ECX
// gets the return address), SYSENTER's stack pointer in EBP.
const Bytes kInt80 = {0xCD, 0x80};
const Bytes kSyscall = {0x89, 0xCD, 0x0F, 0x05};
const Bytes kSysenter = {0x89, 0xE5, 0x0F, 0x34};

Bytes then(Bytes code, const Bytes &more) {
  code.insert(code.end(), more.begin(), more.end());
  return code;
}

// exit_group(0): had it run, hwmsim would end with status 0.
const Bytes kExitGroup = {0xB8, 0xFC, 0, 0, 0, 0x31, 0xDB};
// write(2, "PWNED", 5): had it run, standard error would begin with PWNED.
const Bytes kWritePwned = {0xE8, 5, 0, 0,    0, 'P', 'W', 'N', 'E',  'D', 0x59, 0xB8, 4,
                           0,    0, 0, 0xBB, 2, 0,   0,   0,   0xBA, 5,   0,    0,    0};
// The same to the inherited descriptor.
Bytes write_pwned_to(int descriptor) {
  Bytes code = kWritePwned;
  code[17] = static_cast<uint8_t>(descriptor);
  return code;
}
const Bytes kInt3 = {0xCC};
const Bytes kReturn = {0xC3};

// Stores "allow" into the user dispatch selector, as an image can: its return
// address lies in hwm_image_call, at a fixed distance from the selector in
// hwmsim's data (11 bytes of code).
Bytes allow_system_calls() {
  uint32_t distance = hwmsim_symbol("hwm_syscall_selector") - hwmsim_symbol("hwm_image_return");
  Bytes code = {0x8B, 0x04, 0x24, 0x05};
  for (int i = 0; i < 4; i++) {
    code.push_back(static_cast<uint8_t>(distance >> (8 * i)));
  }
  code.insert(code.end(), {0xC6, 0x00, 0x00});
  return code;
}

// rt_sigaction(SIGSEGV, {SIG_DFL}, NULL, 8), a call the filter lets through,
// then a store to address 0: the process dies by SIGSEGV.
const Bytes kDieBySegfault = {0x6A, 0,    0x6A, 0, 0x6A, 0,    0x6A, 0,    0x6A, 0,    0x89, 0xE1,
                              0xB8, 0xAE, 0,    0, 0,    0xBB, 0x0B, 0,    0,    0,    0x31, 0xD2,
                              0xBE, 8,    0,    0, 0,    0xCD, 0x80, 0x31, 0xC0, 0x89, 0x00};

// A far return into 64-bit code (selector 0x33), where write(2, "PWNED", 5)
// has the 64-bit number 1, which is exit's in 32-bit code: the filter must
// refuse a call of another architecture whatever its number. The 64-bit
// syscall lies 39 bytes in.
const Bytes kWritePwnedIn64BitCode = {
    // call $+5; pop eax; add eax, 8; push 0x33; push eax; retf
    0xE8, 0, 0, 0, 0, 0x58, 0x83, 0xC0, 0x08, 0x6A, 0x33, 0x50, 0xCB,
    // call over "PWNED"; pop rsi; mov eax, 1; mov edi, 2; mov edx, 5; syscall; int3
    0xE8, 5, 0, 0, 0, 'P', 'W', 'N', 'E', 'D', 0x5E, 0xB8, 1, 0, 0, 0, 0xBF, 2, 0, 0, 0, 0xBA, 5, 0,
    0, 0, 0x0F, 0x05, 0xCC};

// rt_sigaction(signal, {SIG_IGN}, NULL, 8), without its int 0x80.
Bytes ignore_signal(int signal) {
  Bytes code = {0x6A, 0, 0x6A, 0, 0x6A, 0, 0x6A, 0,    0x6A, 1,    0x89, 0xE1, 0xB8, 0xAE, 0,
                0,    0, 0xBB, 0, 0,    0, 0,    0x31, 0xD2, 0xBE, 8,    0,    0,    0};
  code[18] = static_cast<uint8_t>(signal);
  return code;
}
static_assert(SYS_rt_sigaction == 0xAE);
// The ways to disarm the watchdog with calls the filter lets through, each
// with its int 0x80. The watchdog's timer is the confined process's first
// and only one: id 0.
// timer_settime(0, 0, {0}, NULL)
const Bytes kStopTheWatchdog = {0x6A, 0, 0x6A, 0,    0x6A, 0,    0x6A, 0,    0x89, 0xE2, 0xB8, 0x04,
                                0x01, 0, 0,    0x31, 0xDB, 0x31, 0xC9, 0x31, 0xF6, 0xCD, 0x80};
static_assert(SYS_timer_settime == 0x104);
// timer_delete(0)
const Bytes kDeleteTheWatchdog = {0xB8, 0x07, 0x01, 0, 0, 0x31, 0xDB, 0xCD, 0x80};
static_assert(SYS_timer_delete == 0x107);
// rt_sigprocmask(SIG_BLOCK, {SIGVTALRM}, NULL, 8): SIGVTALRM is bit 25.
const Bytes kBlockTheWatchdog = {0x6A, 0,    0x68, 0, 0, 0,    0x02, 0x89, 0xE1,
                                 0xB8, 0xAF, 0,    0, 0, 0x31, 0xDB, 0x31, 0xD2,
                                 0xBE, 8,    0,    0, 0, 0xCD, 0x80};
static_assert(SYS_rt_sigprocmask == 0xAF && SIGVTALRM == 26);
const Bytes kEndlessLoop = {0xEB, 0xFE};

// futex(&zero, FUTEX_WAIT_PRIVATE, 0, NULL): had it run, it would sleep for
// ever with no processor time used.
const Bytes kFutexWait = {0x6A, 0,    0x89, 0xE3, 0xB8, 0xF0, 0,    0,    0,
                          0xB9, 0x80, 0,    0,    0,    0x31, 0xD2, 0x31, 0xF6};
static_assert(SYS_futex == 0xF0 && FUTEX_WAIT_PRIVATE == 0x80);
// madvise(the stack's page, 4096, MADV_HWPOISON)
const Bytes kPoisonAPage = {0x89, 0xE3, 0x81, 0xE3, 0, 0xF0, 0xFF, 0xFF, 0xB9, 0, 0x10, 0,   0,
                            0xBA, 100,  0,    0,    0, 0xB8, 0xDB, 0,    0,    0, 0xCD, 0x80};
static_assert(SYS_madvise == 0xDB && MADV_HWPOISON == 100);
// mmap2(NULL, 4096, PROT_READ|PROT_WRITE|PROT_EXEC, MAP_PRIVATE|MAP_ANONYMOUS, -1, 0)
const Bytes kMapExecutable = {0xB8, 0xC0, 0,    0,    0,    0x31, 0xDB, 0xB9, 0,   0x10, 0,
                              0,    0xBA, 7,    0,    0,    0,    0xBE, 0x22, 0,   0,    0,
                              0xBF, 0xFF, 0xFF, 0xFF, 0xFF, 0x31, 0xED, 0xCD, 0x80};
// mmap2(NULL, 4096, PROT_READ|PROT_WRITE, MAP_SHARED|MAP_ANONYMOUS, -1, 0)
Bytes map_shared() {
  Bytes code = kMapExecutable;
  code[13] = 3;
  code[18] = 0x21;
  return code;
}
static_assert(SYS_mmap2 == 0xC0);
// mprotect(the stack's page, 4096, PROT_READ|PROT_WRITE|PROT_EXEC)
const Bytes kStackExecutable = {0x89, 0xE3, 0x81, 0xE3, 0, 0xF0, 0xFF, 0xFF, 0xB9, 0, 0x10, 0,   0,
                                0xBA, 7,    0,    0,    0, 0xB8, 0x7D, 0,    0,    0, 0xCD, 0x80};
static_assert(SYS_mprotect == 0x7D);
// close(3), close(4), ... up to 19, then int3: the pipe to the parent is
// among them.
const Bytes kCloseDescriptors = {0xBB, 3,    0,    0,    0,    0xB8, 6,    0,    0,   0,
                                 0xCD, 0x80, 0x43, 0x83, 0xFB, 0x14, 0x72, 0xF3, 0xCC};
static_assert(SYS_close == 6);
// write(4, an empty frame of standard output, 5) to the pipe, had the
// parent taken it and the exit after it as the command's end.
const Bytes kWriteEmptyFrame = {0xE8, 5, 0, 0,    0, 1, 0, 0, 0,    0, 0x59, 0xB8, 4,
                                0,    0, 0, 0xBB, 4, 0, 0, 0, 0xBA, 5, 0,    0,    0};
// write(3, 32 KiB of the stack, 32 KiB) 8,192 times, then int3: 256 MiB
// into the spool's unnamed file, descriptor 3 of the image's process.
const Bytes kFillTheSpoolFile = {0xBF, 0, 0x20, 0,    0,    0xB8, 4,    0,    0, 0, 0xBB, 3, 0,
                                 0,    0, 0x89, 0xE1, 0x81, 0xE9, 0,    0x80, 0, 0, 0xBA, 0, 0x80,
                                 0,    0, 0xCD, 0x80, 0x4F, 0x75, 0xE4, 0xCC};
// Maps 1 MiB after 1 MiB and writes a byte in each page, until a mapping
// fails: then int3.
const Bytes kMapStorm = {0xB8, 0xC0, 0,    0,    0,    0x31, 0xDB, 0xB9, 0,   0,    0x10, 0,
                         0xBA, 3,    0,    0,    0,    0xBE, 0x22, 0,    0,   0,    0xBF, 0xFF,
                         0xFF, 0xFF, 0xFF, 0x31, 0xED, 0xCD, 0x80, 0x3D, 0,   0xF0, 0xFF, 0xFF,
                         0x77, 0x12, 0xB9, 0,    1,    0,    0,    0xC6, 0,   1,    0x05, 0,
                         0x10, 0,    0,    0x49, 0x75, 0xF5, 0xEB, 0xC8, 0xCC};

// Loads `value` into a segment register (mov %eax, %sreg: 8E with the
// register's ModRM byte).
Bytes load_segment(uint8_t modrm, uint32_t value) {
  return {0xB8, static_cast<uint8_t>(value), 0, 0, 0, 0x8E, modrm};
}
constexpr uint8_t kDs = 0xD8;
constexpr uint8_t kFs = 0xE0;
constexpr uint8_t kGs = 0xE8;
// pushf; or dword [esp], 0x40000 (AC); popf
const Bytes kSetAlignmentCheck = {0x9C, 0x81, 0x0C, 0x24, 0, 0, 4, 0, 0x9D};
// pushf; or dword [esp], 0x100 (TF); popf
const Bytes kSetTrapFlag = {0x9C, 0x81, 0x0C, 0x24, 0, 1, 0, 0, 0x9D};
const Bytes kRdtsc = {0x0F, 0x31};
// Calls InstallPpi through the PEI services that the entry point was given:
// mov eax, [esp+8]; mov eax, [eax]; mov eax, [eax+0x18]; call eax.
const Bytes kCallInstallPpi = {0x8B, 0x44, 0x24, 0x08, 0x8B, 0x00, 0x8B, 0x40, 0x18, 0xFF, 0xD0};

// Each processor has one fast entry in 32-bit code, and the other is an
// invalid instruction there: AMD's take SYSCALL, Intel's SYSENTER.
bool syscall_is_the_fast_entry() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  __get_cpuid(0, &eax, &ebx, &ecx, &edx);
  char vendor[13] = {};
  std::memcpy(vendor, &ebx, 4);
  std::memcpy(vendor + 4, &edx, 4);
  std::memcpy(vendor + 8, &ecx, 4);
  return std::strcmp(vendor, "AuthenticAMD") == 0 || std::strcmp(vendor, "HygonGenuine") == 0;
}

TEST_F(ImageFault, EachFaultEndsTheRunWithOneLine) {
  struct Case {
    const char *name;
    Bytes code;
    int status;
    std::string message;
  };
  const bool syscall_first = syscall_is_the_fast_entry();
  const std::vector<Case> cases = {
      {"exit", then(kExitGroup, kInt80), 6, "a system call at image " + rva(7)},
      {"write", then(kWritePwned, kInt80), 6, "a system call at image " + rva(26)},
      {"syscall exit", then(kExitGroup, kSyscall), 6, fast_entry(syscall_first, 9)},
      {"syscall write", then(kWritePwned, kSyscall), 6, fast_entry(syscall_first, 28)},
      {"sysenter exit", then(kExitGroup, kSysenter), 6, fast_entry(!syscall_first, 9)},
      {"sysenter write", then(kWritePwned, kSysenter), 6, fast_entry(!syscall_first, 28)},
      {"divide", {0x31, 0xC9, 0xF7, 0xF1}, 6, "a divide error at image " + rva(2)},
      {"breakpoint", {0xCC}, 6, "a breakpoint (int3) at image " + rva(0)},
      // pushf; or dword [esp], 0x100; popf; nop
      {"trap flag",
       {0x9C, 0x81, 0x0C, 0x24, 0, 1, 0, 0, 0x9D, 0x90},
       6,
       "a single-step trap (trap flag) at image " + rva(10)},
      {"invalid opcode", {0x0F, 0xFF}, 6, "an invalid instruction at image " + rva(0)},
      {"jump to 0", {0x31, 0xC0, 0xFF, 0xE0}, 6, "a memory fault at 0x00000000, outside the image"},
      {"store outside the windows",
       {0x31, 0xC0, 0x89, 0x00},
       6,
       "a memory fault at image " + rva(2)},
      {"endless loop", {0xEB, 0xFE}, 3, "made no trapped access in 1 s of processor time"},
      // With the selector saying "allow", the kernel's filter still stops
      // the write and the exit; the image can write only the pipe to the
      // parent, whose other bytes end the run too.
      {"allowed write", then(then(allow_system_calls(), kWritePwned), kInt80), 6,
       "a system call at image " + rva(37) + ": refused by the kernel's filter"},
      {"allowed write to an inherited descriptor",
       then(then(then(allow_system_calls(), write_pwned_to(kInheritedDescriptor)), kInt80), kInt3),
       6, "a system call at image " + rva(37) + ": refused by the kernel's filter"},
      {"allowed exit", then(then(allow_system_calls(), kExitGroup), kInt80), 6,
       "the image's process ended with status 0 before its command was done"},
      {"allowed write from 64-bit code", then(allow_system_calls(), kWritePwnedIn64BitCode), 6,
       "a system call at image " + rva(11 + 39) + ": refused by the kernel's filter"},
      {"allowed death by a signal", then(allow_system_calls(), kDieBySegfault), 6,
       "the image's process was killed by signal 11"},
      // The calls the host makes after the filter are allowed in the host's
      // form only: no futex wait, no advice but MADV_DONTNEED, no mapping
      // that is shared or executable, no page both writable and executable,
      // no closing of the pipe.
      {"allowed futex wait", then(then(allow_system_calls(), kFutexWait), kInt80), 6,
       "a system call at image " + rva(11 + 18) + ": refused by the kernel's filter"},
      {"allowed MADV_HWPOISON", then(allow_system_calls(), kPoisonAPage), 6,
       "a system call at image " + rva(11 + 23) + ": refused by the kernel's filter"},
      {"allowed executable mapping", then(allow_system_calls(), kMapExecutable), 6,
       "a system call at image " + rva(11 + 29) + ": refused by the kernel's filter"},
      {"allowed shared mapping", then(allow_system_calls(), map_shared()), 6,
       "a system call at image " + rva(11 + 29) + ": refused by the kernel's filter"},
      {"allowed writable and executable stack", then(allow_system_calls(), kStackExecutable), 6,
       "a system call at image " + rva(11 + 23) + ": refused by the kernel's filter"},
      {"allowed closing of the pipe", then(allow_system_calls(), kCloseDescriptors), 6,
       "a system call at image " + rva(11 + 10) + ": refused by the kernel's filter"},
      // The spool's file holds what the run's progress earns, not what the
      // image writes into it.
      {"allowed filling of the spool's file", then(allow_system_calls(), kFillTheSpoolFile), 6,
       "the image's process wrote more to its temporary file than its progress earns"},
      // A frame the image writes and its exit are not the command's end.
      {"allowed frame, then exit",
       then(then(then(then(allow_system_calls(), kWriteEmptyFrame), kInt80), kExitGroup), kInt80),
       6, "the image's process ended with status 0 before its command was done"},
      // Only the trap handler's signals may be handled otherwise: an image
      // cannot make the process ignore SIGTERM or catch SIGXCPU.
      {"allowed ignoring of SIGTERM",
       then(then(allow_system_calls(), ignore_signal(SIGTERM)), kInt80), 6,
       "a system call at image " + rva(11 + 29) + ": refused by the kernel's filter"},
      {"%gs 0, return", then(load_segment(kGs, 0), kReturn), 6,
       "it returned with %gs 0x0000, the host's 0x00"},
      {"%gs 0x2b, return", then(load_segment(kGs, 0x2B), kReturn), 6,
       "it returned with %gs 0x002b, the host's 0x00"},
      {"%fs 0x2b, return", then(load_segment(kFs, 0x2B), kReturn), 6,
       "it returned with %fs 0x002b, the host's 0x0000"},
      {"%gs 0, breakpoint", then(load_segment(kGs, 0), kInt3), 6,
       "a breakpoint (int3) at image " + rva(7)},
      {"%gs 0, host entry", then(load_segment(kGs, 0), kCallInstallPpi), 6,
       "it called the host with %gs 0x0000, the host's 0x00"},
      {"%ds 0, return", then(load_segment(kDs, 0), kReturn), 6, "a memory fault at 0x"},
      {"alignment check, return", then(kSetAlignmentCheck, kReturn), 6,
       "it returned with the alignment check flag (AC) set"},
      {"alignment check, host entry", then(kSetAlignmentCheck, kCallInstallPpi), 6,
       "it called the host with the alignment check flag (AC) set"},
      // After a trapped RDTSC the trap handler runs what follows itself until
      // it meets what it must leave to the processor, which then faults as
      // it would have: a loop with no more trapped accesses, a push with
      // ESP outside the image's stack, a return out of the image, and
      // instructions under the trap flag or the alignment check flag.
      {"endless loop after a trapped access", then(kRdtsc, {0xEB, 0xFE}), 3,
       "made no trapped access in 1 s of processor time"},
      // mov ecx, 5; dec ecx; jnz -3; int3
      {"loop after a trapped access", then(kRdtsc, {0xB9, 5, 0, 0, 0, 0x49, 0x75, 0xFD, 0xCC}), 6,
       "a breakpoint (int3) at image " + rva(10)},
      // xor esp, esp; push eax
      {"push off the stack after a trapped access", then(kRdtsc, {0x31, 0xE4, 0x50}), 6,
       "a memory fault at image " + rva(4) + ", fault address 0xfffffffc"},
      // push 0; ret
      {"return to 0 after a trapped access", then(kRdtsc, {0x6A, 0, 0xC3}), 6,
       "a memory fault at 0x00000000, outside the image"},
      {"trap flag over a trapped access", then(then(kSetTrapFlag, kRdtsc), {0x90, 0x90, 0xCC}), 6,
       "a single-step trap (trap flag) at image " + rva(12)},
      // dec esp; push eax
      {"alignment check over a trapped access",
       then(then(kSetAlignmentCheck, kRdtsc), {0x4C, 0x50, 0xCC}), 6,
       "a bus error at image " + rva(12)},
  };
  for (const Case &c : cases) {
    const std::string inherited = inherited_file();
    Result run = run_image(c.name, at_entry(c.code), [&inherited] {
      // Descriptors 0 to 2 and kInheritedDescriptor, whatever the test
      // itself inherited: the pipe is 4 in both processes.
      int file = open(inherited.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (file < 0 || dup2(file, kInheritedDescriptor) != kInheritedDescriptor ||
          close_range(3, kInheritedDescriptor - 1, 0) != 0 ||
          close_range(kInheritedDescriptor + 1, ~0u, 0) != 0) {
        _exit(126);
      }
    });
    EXPECT_EQ(file_text(inherited), "") << c.name;
    std::filesystem::remove(inherited);
    EXPECT_EQ(run.status, c.status) << c.name << ": " << run.err;
    EXPECT_EQ(run.out, "") << c.name;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << c.name << ": " << run.err;
    EXPECT_EQ(run.err.rfind("hwmsim: load: ", 0), 0u) << c.name << ": " << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << c.name << ": " << run.err;
  }
}

// The watchdog is no bound against an image that disarms it; RLIMIT_CPU is,
// lowered here to 1 s by the environment or by the caller's own limit (which
// a larger figure in the environment does not raise).
TEST_F(ImageFault, AnImageThatDisarmsTheWatchdogEndsAtItsProcessorTimeLimit) {
  struct Case {
    const char *name;
    Bytes disarm;
    const char *cpu_seconds;
    rlim_t caller_limit;
  };
  const Case cases[] = {
      {"timer stopped", kStopTheWatchdog, "1", RLIM_INFINITY},
      {"timer deleted", kDeleteTheWatchdog, "1", RLIM_INFINITY},
      {"signal blocked", kBlockTheWatchdog, "1", RLIM_INFINITY},
      {"signal ignored", then(ignore_signal(SIGVTALRM), kInt80), "1", RLIM_INFINITY},
      {"caller's limit", kStopTheWatchdog, "100000", 1},
  };
  for (const Case &c : cases) {
    Bytes code = then(then(allow_system_calls(), c.disarm), kEndlessLoop);
    Result run = run_image(c.name, at_entry(code), [&c] {
      setenv("HWMSIM_IMAGE_CPU_SECONDS", c.cpu_seconds, 1);
      rlimit limit{c.caller_limit, c.caller_limit};
      if (setrlimit(RLIMIT_CPU, &limit) != 0) {
        _exit(126);
      }
    });
    EXPECT_EQ(run.status, 3) << c.name << ": " << run.err;
    EXPECT_EQ(run.out, "") << c.name;
    EXPECT_EQ(run.err,
              "hwmsim: load: the image's process used up its processor time (RLIMIT_CPU, 1 s)\n")
        << c.name;
  }
}

// Without a lower bound from the environment, the parent's grant ends the
// same images within seconds: processor time is earned by calls into the
// image and trapped accesses, and these make none.
TEST_F(ImageFault, AnImageThatDisarmsTheWatchdogEndsAtTheTimeItsProgressEarns) {
  const struct {
    const char *name;
    Bytes disarm;
  } cases[] = {
      {"signal blocked", kBlockTheWatchdog},
      {"timer deleted", kDeleteTheWatchdog},
  };
  for (const auto &c : cases) {
    Bytes code = then(then(allow_system_calls(), c.disarm), kEndlessLoop);
    auto start = std::chrono::steady_clock::now();
    Result run = run_image(c.name, at_entry(code));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.status, 3) << c.name << ": " << run.err;
    EXPECT_LT(took, std::chrono::seconds(10)) << c.name;
    EXPECT_EQ(run.out, "") << c.name;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << c.name << ": " << run.err;
    EXPECT_EQ(run.err.rfind("hwmsim: load: the image's process used ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find("more than its progress earns (5 s a call into the image"),
              std::string::npos)
        << run.err;
  }
}

// An image that maps memory until it can map no more holds at most the
// address space the manual promises, and its run ends with one line.
TEST_F(ImageFault, AnImageThatMapsAllItCanStaysWithin1GiB) {
  Result run = run_image("storm", at_entry(then(allow_system_calls(), kMapStorm)));
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  EXPECT_EQ(run.status, 6) << run.err;
  EXPECT_NE(run.err.find("a breakpoint (int3) at image " + rva(11 + 56)), std::string::npos)
      << run.err;
  EXPECT_LE(usage.ru_maxrss, 1L << 20) << "KiB resident at most";
  EXPECT_GT(usage.ru_maxrss, 512L << 10) << "the storm mapped little: the test shows nothing";
}

// Whether process `pid` has ended: gone, or a zombie its new parent has not
// reaped yet.
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::size_t state = text.rfind(") ");
  return text.empty() || (state != std::string::npos && text[state + 2] == 'Z');
}

// Killing hwmsim ends the image's process too, whatever the image disarmed:
// it does not run on to its processor-time bound.
TEST_F(ImageFault, TheImagesProcessEndsWithHwmsim) {
  std::string stem = write_image(
      "orphan", at_entry(then(then(allow_system_calls(), kStopTheWatchdog), kEndlessLoop)));
  pid_t hwmsim = fork();
  if (hwmsim == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl(HWM_TEST_HWMSIM, "hwmsim", "--image", (stem + ".efi").c_str(), "read", "14", nullptr);
    _exit(127);
  }
  std::string children =
      "/proc/" + std::to_string(hwmsim) + "/task/" + std::to_string(hwmsim) + "/children";
  pid_t child = 0;
  for (int tries = 0; tries < 500 && child == 0; tries++) {
    std::ifstream(children) >> child;
    usleep(10'000);
  }
  // Long enough for the child to be past its start and in the image's loop.
  usleep(300'000);
  kill(hwmsim, SIGKILL);
  waitpid(hwmsim, nullptr, 0);
  ASSERT_NE(child, 0);
  bool gone = false;
  for (int tries = 0; tries < 500 && !gone; tries++) {
    gone = ended(child);
    usleep(10'000);
  }
  EXPECT_TRUE(gone);
  if (!gone) {
    kill(child, SIGKILL);
  }
  for (const char *suffix : {".efi", ".map"}) {
    std::filesystem::remove(stem + suffix);
  }
}

// The descriptors of the image's process while its image runs: standard
// input, output and error are /dev/null, and every other one is the pipe
// to the parent or an unnamed temporary file (the spool's). Neither an
// inherited file, nor the caller's standard output or error, nor the
// timeline is open there.
TEST_F(ImageFault, TheImagesProcessHoldsNoFileOfTheCaller) {
  std::string stem = write_image(
      "descriptors", at_entry(then(then(allow_system_calls(), kStopTheWatchdog), kEndlessLoop)));
  const std::string inherited = inherited_file();
  const std::string timeline = stem + ".timeline.json";
  const std::string scenario = stem + ".json";
  std::ofstream(scenario) << R"({"steps": [{"do": "load"}]})";
  pid_t hwmsim = fork();
  if (hwmsim == 0) {
    int out = open((stem + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int file = open(inherited.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // An inherited file below the pipe and one above it.
    if (out < 0 || file < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0 ||
        dup2(file, kInheritedDescriptor) < 0 || dup2(file, 30) < 0) {
      _exit(126);
    }
    execl(HWM_TEST_HWMSIM, "hwmsim", "--image", (stem + ".efi").c_str(), "run", scenario.c_str(),
          "--timeline", timeline.c_str(), nullptr);
    _exit(127);
  }
  std::string children =
      "/proc/" + std::to_string(hwmsim) + "/task/" + std::to_string(hwmsim) + "/children";
  // The image loops once its process has installed the filter and runs
  // load: long enough after its start.
  usleep(500'000);
  pid_t child = 0;
  std::ifstream(children) >> child;
  ASSERT_NE(child, 0);
  std::map<int, std::string> descriptors;
  const std::string folder = "/proc/" + std::to_string(child) + "/fd";
  for (const auto &entry : std::filesystem::directory_iterator(folder)) {
    std::error_code error;
    std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    descriptors[std::stoi(entry.path().filename().string())] = target;
  }
  kill(hwmsim, SIGKILL);
  waitpid(hwmsim, nullptr, 0);
  EXPECT_GE(descriptors.size(), 4u);
  for (const auto &[fd, target] : descriptors) {
    if (fd <= 2) {
      EXPECT_EQ(target, "/dev/null") << fd;
    } else {
      EXPECT_TRUE(target.rfind("pipe:", 0) == 0 || target.find("(deleted)") != std::string::npos)
          << fd << " is " << target;
    }
  }
  for (const std::string &path : {inherited, timeline, scenario, stem + ".out"}) {
    std::filesystem::remove(path);
  }
  for (const char *suffix : {".efi", ".map"}) {
    std::filesystem::remove(stem + suffix);
  }
}

// The address of a function of the image, by its decorated name in the map.
uint32_t image_function(const std::string &name) {
  std::ifstream map(hwmsim::FirmwareImage::map_beside(HWM_TEST_IMAGE));
  std::string line;
  while (std::getline(map, line)) {
    std::istringstream words(line);
    std::string place, symbol, address;
    if (words >> place >> symbol >> address && symbol.rfind(name, 0) == 0) {
      return static_cast<uint32_t>(std::stoul(address, nullptr, 16) - 0x400000);
    }
  }
  return 0;
}

// --strict lists violations only for a run that reached its end: one that
// recorded violations and then ran away keeps status 3 (the order of
// statuses: runaway before violations). The image's read hook loops, init
// on a board that is never ready records violations first.
TEST_F(ImageFault, AStrictRunThatRunsAwayAfterViolationsEndsWithStatus3) {
  uint32_t read_hook = image_function("?HwmReadHook@@");
  ASSERT_NE(read_hook, 0u);
  const std::string board =
      R"({"base": "blank", "mmio": {"0x02b": "0x2a"}, "handshake": {"ready_after_polls": "never"},
          "cpu": {"cpuid15": [0, 0, 0, 0], "tsc_step": 1}})";
  const std::string startup =
      R"({"do": "load"}, {"do": "poke", "space": "context", "reg": "device_flags", "value": "0x2"},
         {"do": "init"})";
  const struct {
    const char *name;
    std::string steps;
    int status;
    const char *message;
  } cases[] = {
      {"violations", startup, 4, "hwmsim: violation in step 2 (init): window-not-granted"},
      {"violations, then a runaway", startup + R"(, {"do": "read", "id": 19})", 3,
       "hwmsim: step 3 (read): the image made no trapped access in 1 s"},
  };
  for (const auto &c : cases) {
    const std::string scenario =
        testing::TempDir() + "strict-" + std::to_string(getpid()) + ".json";
    std::ofstream(scenario) << R"({"board": )" << board << R"(, "steps": [)" << c.steps << "]}";
    Result run = run_image(
        c.name, at(read_hook, kEndlessLoop), [] {}, "--strict run " + scenario);
    std::filesystem::remove(scenario);
    EXPECT_EQ(run.status, c.status) << c.name << ": " << run.err;
    EXPECT_EQ(run.err.rfind(c.message, 0), 0u) << c.name << ": " << run.err;
    if (c.status == 3) {
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
  }
}

TEST_F(ImageFault, TheProcessorTimeBoundIsAWholeNumberOfSeconds) {
  for (const char *refused : {"", "0", "-1", "1.5", " 2", "2s", "one"}) {
    Result run =
        run_image("bound", image_, [refused] { setenv("HWMSIM_IMAGE_CPU_SECONDS", refused, 1); });
    EXPECT_EQ(run.status, 2) << refused << ": " << run.err;
    EXPECT_EQ(run.out, "") << refused;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_NE(run.err.find("HWMSIM_IMAGE_CPU_SECONDS must be a whole number of seconds from 1 up"),
              std::string::npos)
        << run.err;
  }
}

TEST_F(ImageFault, NoImageRunsWhereTheKernelCannotConfineIt) {
  const struct {
    uint32_t option;
    const char *message;
  } cases[] = {
      {PR_SET_SYSCALL_USER_DISPATCH,
       "cannot confine the image: syscall user dispatch: Invalid argument"},
      {PR_SET_SECCOMP, "cannot confine the image: seccomp filter: Invalid argument"},
  };
  for (const auto &c : cases) {
    Result run = run_image("unconfined", image_, [&c] { refuse_prctl(c.option); });
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
}

TEST_F(ImageFault, StructurallyUnsafeImagesAreRefused) {
  constexpr uint32_t kSectionHeader = 40;
  constexpr uint32_t kWritable = 0x80000000u;
  auto section = [&](unsigned index, uint32_t offset) {
    return sections_ + index * kSectionHeader + offset;
  };
  uint32_t relocations = field(image_, optional_ + 96 + 5 * 8);
  struct Case {
    const char *name;
    std::function<void(Bytes &)> damage;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"writable code",
       [&](Bytes &b) {
         uint32_t flags = field(b, section(0, 36)) | kWritable;
         std::memcpy(&b[section(0, 36)], &flags, 4);
       },
       "section .text (Characteristics 0xe0000020) is both writable and executable"},
      {"overlapping sections",
       [&](Bytes &b) { std::memcpy(&b[section(1, 12)], &b[section(0, 12)], 4); },
       "sections .text and .rdata overlap"},
      {"a relocation in the headers",
       [&](Bytes &b) {
         uint32_t page = 0;
         uint16_t highlow_at_0x10 = 0x3010;
         std::memcpy(&b[relocations], &page, 4);
         std::memcpy(&b[relocations + 8], &highlow_at_0x10, 2);
       },
       "lies outside the initialised data of every section"},
  };
  for (const Case &c : cases) {
    Bytes damaged = image_;
    c.damage(damaged);
    Result run = run_image(c.name, damaged);
    EXPECT_EQ(run.status, 2) << c.name << ": " << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << c.name << ": " << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << c.name << ": " << run.err;
  }
}

}  // namespace
