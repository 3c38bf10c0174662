// The trap handler and the arming of the traps.
#include "Traps.h"

#include <asm/prctl.h>
#include <elf.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <system_error>

#include "Board.h"
#include "Format.h"
#include "ImageArena.h"
#include "Instruction.h"
#include "Interpreter.h"
#include "hw/HwmPrimitives.h"

namespace hwmsim {

namespace {

constexpr size_t kSignalStackSize = 256 * 1024;
// The provider's two windows, each kWindowBytes long, wherever they lie.
constexpr uint32_t kWindows[] = {HWM_MMIO_WINDOW_BASE, HWM_PORT_WINDOW_BASE};
static_assert(std::size(kWindows) == Traps::kWindowCount);

bool in_windows(uint32_t address) {
  for (uint32_t window : kWindows) {
    if (address - window < kWindowBytes) {
      return true;
    }
  }
  return false;
}

constexpr const auto &kTrapSignals = Traps::kSignals;
constexpr int kWatchdogSignal = SIGVTALRM;
// The undefined instruction (UD2), INT3 and the system call instructions
// (INT 0x80, SYSENTER, SYSCALL) are two bytes, INT3 one.
constexpr uint32_t kSystemCallLength = 2;
constexpr uint8_t kInt3 = 0xCC;
constexpr uint32_t kTrapFlag = 0x100;
constexpr uint32_t kAlignmentCheck = 0x40000;
// SIGSYS's si_code for a call that the seccomp filter refused (SYS_SECCOMP),
// as against one that syscall user dispatch stopped.
constexpr int kSeccompRefusal = 1;

// The most instructions the handler runs after a trapped one before it
// returns to the image (about a millisecond): a loop of the interpreter's
// subset that makes no trapped access goes on natively, where the watchdog
// sees it.
constexpr unsigned kMaxInterpreted = 1u << 16;

// The image whose faults the handler serves while a call runs.
struct TrapTarget {
  uint32_t begin = 0;
  uint32_t end = 0;
  CpuidPath path = CpuidPath::patched;
  uint32_t cpuid_address = 0;
  sigjmp_buf *escape = nullptr;
  timer_t watchdog{};
  // Where the interpreter may fetch and where its stack accesses go.
  InterpreterBounds bounds;
};
TrapTarget gTarget;

// The host's %cs, %ds, %es and %ss as the traps were armed: the interpreter
// runs only while the image has them too, so that its flat addresses are
// the processor's.
constexpr int kFlatSegments[] = {REG_CS, REG_DS, REG_ES, REG_SS};
greg_t gHostSegments[std::size(kFlatSegments)] = {};

// Trapped accesses of the call so far, and as the watchdog last saw them.
uint64_t gTrappedAccesses = 0;
uint64_t gWatchdogSeen = 0;

// The vdso's mapping. A system call through the processor's fast entry
// (SYSCALL or SYSENTER) is reported by the kernel at the vdso's return point
// whoever made it: the instruction's own address is not kept.
uint32_t gVdsoBegin = 0;
uint32_t gVdsoEnd = 0;

// Messages from the handler are built without allocating: it may have
// interrupted anything.
class Message {
 public:
  Message &text(const char *text) {
    while (*text != '\0' && length_ + 1 < sizeof buffer_) {
      buffer_[length_++] = *text++;
    }
    buffer_[length_] = '\0';
    return *this;
  }
  Message &hex(uint32_t value, int digits = 8) {
    text("0x");
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
      char digit[2] = {"0123456789abcdef"[(value >> shift) & 0xF], '\0'};
      text(digit);
    }
    return *this;
  }
  Message &number(uint32_t value) {
    char digits[11] = {};
    int length = 0;
    do {
      digits[length++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    char reversed[11] = {};
    for (int i = 0; i < length; i++) {
      reversed[i] = digits[length - 1 - i];
    }
    return text(reversed);
  }
  const char *get() const { return buffer_; }
  void clear() {
    length_ = 0;
    buffer_[0] = '\0';
  }

 private:
  char buffer_[512] = {};
  size_t length_ = 0;
};
Message gEscapeMessage;

bool in_image(uint32_t address) { return address - gTarget.begin < gTarget.end - gTarget.begin; }

bool in_vdso(uint32_t address) { return address - gVdsoBegin < gVdsoEnd - gVdsoBegin; }

void find_vdso() {
  auto base = static_cast<uint32_t>(getauxval(AT_SYSINFO_EHDR));
  if (base == 0) {
    return;
  }
  const auto *header = reinterpret_cast<const Elf32_Ehdr *>(uintptr_t{base});
  const auto *segments = reinterpret_cast<const Elf32_Phdr *>(uintptr_t{base + header->e_phoff});
  for (unsigned i = 0; i < header->e_phnum; i++) {
    if (segments[i].p_type == PT_LOAD) {
      gVdsoBegin = base;
      gVdsoEnd = base + segments[i].p_vaddr + segments[i].p_memsz;
      return;
    }
  }
}

// Ends the call: the message says what happened and where.
[[noreturn]] void escape(Escape how) { siglongjmp(*gTarget.escape, static_cast<int>(how)); }

// A fault that is not a trapped access: `at` is the instruction it names.
[[noreturn]] void fault(const char *what, uint32_t at, const siginfo_t *info, const char *why) {
  Message &message = gEscapeMessage;
  message.clear();
  message.text("the image faulted: ").text(what);
  if (in_image(at)) {
    message.text(" at image rva ").hex(at - gTarget.begin);
  } else {
    message.text(" at ").hex(at).text(", outside the image");
  }
  if (info != nullptr) {
    message.text(", fault address ")
        .hex(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(info->si_addr)));
  }
  if (why != nullptr) {
    message.text(": ").text(why);
  }
  if (in_image(at)) {
    message.text("; instruction bytes");
    const auto *code = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(at));
    for (uint32_t i = 0; i < 8 && in_image(at + i); i++) {
      message.text(" ").hex(code[i], 2);
    }
  }
  escape(Escape::fault);
}

bool patched_cpuid_at(uint32_t eip, const uint8_t *code, size_t available) {
  return gTarget.path == CpuidPath::patched && eip == gTarget.cpuid_address && available >= 2 &&
         code[0] == kCpuidPatch[0] && code[1] == kCpuidPatch[1];
}

// Whether the handler serves a decoded instruction that faulted with
// SIGSEGV; if not, `why` says why.
bool served(const TrappedInstruction &insn, const char **why) {
  if ((insn.operation == Operation::load || insn.operation == Operation::store) &&
      !in_windows(insn.address)) {
    *why = "a memory access outside the two windows";
    return false;
  }
  if (insn.operation == Operation::cpuid && gTarget.path != CpuidPath::faulting) {
    *why = "CPUID faulted without CPUID faulting";
    return false;
  }
  return true;
}

std::optional<TrappedInstruction> trapped_instruction(int signal, uint32_t eip,
                                                      const Registers &registers,
                                                      const char **why) {
  const auto *code = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(eip));
  size_t available = gTarget.end - eip;
  if (signal == SIGILL) {
    if (patched_cpuid_at(eip, code, available)) {
      return TrappedInstruction{Operation::cpuid, 2, 0, 0, 0};
    }
    *why = "an undefined instruction that is not the patched CPUID";
    return std::nullopt;
  }
  std::optional<TrappedInstruction> insn = decode_trapped(code, available, registers);
  if (!insn) {
    *why = "an instruction the image runner does not emulate";
  } else if (!served(*insn, why)) {
    insn.reset();
  }
  return insn;
}

// The instruction at `eip`, all of it in the image's code, if run natively
// it would trap and the handler would serve it.
std::optional<TrappedInstruction> next_trapped(uint32_t eip, const Registers &registers) {
  std::span<const uint8_t> code = code_bytes(gTarget.bounds, eip);
  if (patched_cpuid_at(eip, code.data(), code.size())) {
    return TrappedInstruction{Operation::cpuid, 2, 0, 0, 0};
  }
  std::optional<TrappedInstruction> insn = decode_trapped(code.data(), code.size(), registers);
  const char *why = nullptr;
  if (insn && !served(*insn, &why)) {
    insn.reset();
  }
  return insn;
}

void emulate(Board &board, const TrappedInstruction &insn, Registers &registers) {
  switch (insn.operation) {
    case Operation::port_in:
      set_register_operand(registers, 0, 1, board.in8(static_cast<uint16_t>(insn.address)));
      return;
    case Operation::port_out:
      board.out8(static_cast<uint16_t>(insn.address), static_cast<uint8_t>(registers[0]));
      return;
    case Operation::load:
      set_register_operand(registers, insn.reg, insn.width, board.load(insn.address, insn.width));
      return;
    case Operation::store:
      board.store(insn.address, insn.width, register_operand(registers, insn.reg, insn.width));
      return;
    case Operation::rdtsc: {
      uint64_t tsc = board.rdtsc();
      registers[0] = static_cast<uint32_t>(tsc);
      registers[2] = static_cast<uint32_t>(tsc >> 32);
      return;
    }
    case Operation::cpuid: {
      uint32_t out[4];
      board.cpuid(registers[0], out);
      registers[0] = out[0];
      registers[3] = out[1];
      registers[1] = out[2];
      registers[2] = out[3];
      return;
    }
  }
}

// The watchdog looks every kWatchdogSeconds of the call's processor time
// and ends the call when it finds the image's own instructions running with
// no trapped access since it last looked. Inside the host's code (an entry
// the image called) the call is making progress too.
void on_watchdog(uint32_t eip) {
  if (!in_image(eip) || gTrappedAccesses != gWatchdogSeen) {
    gWatchdogSeen = gTrappedAccesses;
    return;
  }
  gEscapeMessage.clear();
  gEscapeMessage.text("the image made no trapped access in ")
      .number(Traps::kWatchdogSeconds)
      .text(" s of processor time (stopped at image rva ")
      .hex(eip - gTarget.begin)
      .text(")");
  escape(Escape::watchdog);
}

// After a trapped instruction, what follows runs here while it is of the
// interpreter's subset or an instruction that would trap and be served
// (served the same way, through the same board calls), at most
// kMaxInterpreted instructions; the first other one, or one with a byte or
// a stack access outside the image's code and stack, runs natively, where
// it traps or faults as it would have.
void run_on(Board &board, ProcessorState &state) {
  for (unsigned i = 0; i < kMaxInterpreted; i++) {
    if (interpret(state, gTarget.bounds)) {
      continue;
    }
    std::optional<TrappedInstruction> insn = next_trapped(state.eip, state.registers);
    if (!insn) {
      return;
    }
    emulate(board, *insn, state.registers);
    gTrappedAccesses++;
    state.eip += insn->length;
  }
}

// Whether the instructions after a trapped one may run in the handler: not
// under the trap flag (each would trap) or the alignment check flag (a
// misaligned stack access would fault), and only with the host's flat
// segments.
bool may_interpret(const greg_t *gregs) {
  if ((static_cast<uint32_t>(gregs[REG_EFL]) & (kTrapFlag | kAlignmentCheck)) != 0) {
    return false;
  }
  for (size_t i = 0; i < std::size(kFlatSegments); i++) {
    if ((gregs[kFlatSegments[i]] & 0xFFFF) != (gHostSegments[i] & 0xFFFF)) {
      return false;
    }
  }
  return true;
}

// A signal that is no trapped access: what the image did, and where.
[[noreturn]] void on_fault(int signal, const siginfo_t *info, uint32_t eip, uint32_t eflags,
                           const char *why) {
  const auto *code = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(eip));
  switch (signal) {
    case SIGSYS: {
      const char *stopped = info->si_code == kSeccompRefusal
                                ? "refused by the kernel's filter before it reached the system"
                                : "stopped before it reached the system";
      if (!in_image(eip) && in_vdso(eip)) {
        gEscapeMessage.clear();
        gEscapeMessage
            .text(
                "the image faulted: a system call through the fast entry (syscall or sysenter), "
                "which the kernel reports at the vdso's return point, not at its instruction: ")
            .text(stopped);
        escape(Escape::fault);
      }
      fault("a system call", eip - kSystemCallLength, nullptr, stopped);
    }
    case SIGFPE:
      fault(info->si_code == FPE_INTOVF ? "an overflow trap (into)" : "a divide error", eip,
            nullptr, nullptr);
    case SIGTRAP:
      if ((eflags & kTrapFlag) != 0 || info->si_code == TRAP_TRACE) {
        fault("a single-step trap (trap flag)", eip, nullptr, nullptr);
      }
      if (in_image(eip - 1) && code[-1] == kInt3) {
        fault("a breakpoint (int3)", eip - 1, nullptr, nullptr);
      }
      fault("a debug trap", eip, nullptr, nullptr);
    case SIGILL:
      fault("an invalid instruction", eip, nullptr, why);
    case SIGBUS:
      fault("a bus error", eip, info, nullptr);
    default:
      fault("a memory fault", eip, info, why);
  }
}

// The faults come only from the image's own instructions, which hold no lock
// of this process, so serving them through the board (which allocates) is
// safe here, and so is leaving through the escape point. A runaway wait
// leaves through the board's abort point.
void serve_trap(int signal, siginfo_t *info, void *context) {
  greg_t *gregs = static_cast<ucontext_t *>(context)->uc_mcontext.gregs;
  uint32_t eip = static_cast<uint32_t>(gregs[REG_EIP]);
  uint32_t eflags = static_cast<uint32_t>(gregs[REG_EFL]);
  if (signal == kWatchdogSignal) {
    on_watchdog(eip);
    return;
  }
  if (!in_image(eip) || (signal != SIGSEGV && signal != SIGILL)) {
    on_fault(signal, info, eip, eflags, nullptr);
  }
  constexpr int kOrder[8] = {REG_EAX,  REG_ECX, REG_EDX, REG_EBX,
                             REG_UESP, REG_EBP, REG_ESI, REG_EDI};
  Registers registers;
  for (int i = 0; i < 8; i++) {
    registers[i] = static_cast<uint32_t>(gregs[kOrder[i]]);
  }
  const char *why = "";
  std::optional<TrappedInstruction> insn = trapped_instruction(signal, eip, registers, &why);
  Board *board = Board::active();
  if (!insn || board == nullptr) {
    on_fault(signal, info, eip, eflags, insn ? "a trapped access with no active board" : why);
  }
  emulate(*board, *insn, registers);
  gTrappedAccesses++;
  ProcessorState state{registers, eip + insn->length, eflags};
  if (may_interpret(gregs)) {
    run_on(*board, state);
  }
  // sigreturn takes ESP from REG_ESP; REG_UESP is the copy kept at the signal.
  for (int i = 0; i < 8; i++) {
    gregs[kOrder[i]] = static_cast<greg_t>(state.registers[i]);
  }
  gregs[REG_ESP] = static_cast<greg_t>(state.registers[4]);
  gregs[REG_EIP] = static_cast<greg_t>(state.eip);
  gregs[REG_EFL] =
      static_cast<greg_t>((eflags & ~kArithmeticFlags) | (state.eflags & kArithmeticFlags));
}

}  // namespace

// Entered from the image's code, system calls are blocked: the handler
// allows them before it makes any and blocks them again when it returns
// there (through the kernel's sigreturn in the vdso, which dispatch exempts:
// the C library on i386 installs no restorer of its own). Every way out
// through an escape point goes on in the host's code, so allowed.
extern "C" __attribute__((visibility("hidden"))) void hwm_on_trap(int signal, siginfo_t *info,
                                                                  void *context) {
  uint8_t selector = hwm_syscall_selector;
  hwm_syscall_selector = kSystemCallsAllowed;
  serve_trap(signal, info, context);
  hwm_syscall_selector = selector;
}

// The host's %fs and %gs (the C library reaches its thread data through
// %gs), as the traps were armed.
extern "C" {
__attribute__((visibility("hidden"))) uint32_t hwm_host_fs = 0;
__attribute__((visibility("hidden"))) uint32_t hwm_host_gs = 0;
void hwm_trap_entry(int signal, siginfo_t *info, void *context);
}

// The handler's first instructions. The kernel enters a handler with the
// host's %ds, %es and %ss and the direction and trap flags clear, but with
// %fs, %gs and the alignment check flag as the image had them; these are
// put back before any of the host's code runs. The image's own values stay
// in the signal context, and sigreturn gives them back to it.
__asm__(R"(
    .text
    .globl hwm_trap_entry
    .hidden hwm_trap_entry
    .type hwm_trap_entry, @function
hwm_trap_entry:
    call 1f
1:  popl %ecx
    addl $_GLOBAL_OFFSET_TABLE_+(.-1b), %ecx
    movl hwm_host_fs@GOTOFF(%ecx), %eax
    movl %eax, %fs
    movl hwm_host_gs@GOTOFF(%ecx), %eax
    movl %eax, %gs
    pushl $0x202
    popfl
    jmp hwm_on_trap
    .size hwm_trap_entry, .-hwm_trap_entry
)");

namespace {

long set_cpuid_enabled(bool enabled) {
  return syscall(SYS_arch_prctl, ARCH_SET_CPUID, enabled ? 1 : 0);
}

}  // namespace

void Traps::unmap_windows() {
  for (void *&window : windows_) {
    if (window != nullptr) {
      munmap(window, kWindowBytes);
      window = nullptr;
    }
  }
}

Traps::Traps() {
  find_vdso();
  for (std::size_t i = 0; i < kWindowCount; i++) {
    void *wanted = reinterpret_cast<void *>(uintptr_t{kWindows[i]});
    void *window = mmap(wanted, kWindowBytes, PROT_NONE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (window != wanted) {
      int error = errno;
      if (window != MAP_FAILED) {
        munmap(window, kWindowBytes);
      }
      unmap_windows();
      throw std::system_error(error, std::generic_category(),
                              "cannot reserve the memory window at " + hex(kWindows[i], 8) + ".." +
                                  hex(kWindows[i] + kWindowBytes - 1, 8));
    }
    windows_[i] = window;
  }
  signal_stack_ = mmap(nullptr, kSignalStackSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (signal_stack_ == MAP_FAILED) {
    int error = errno;
    unmap_windows();
    throw std::system_error(error, std::generic_category(), "cannot map the signal stack");
  }
  sigevent event{};
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = kWatchdogSignal;
  event._sigev_un._tid = static_cast<pid_t>(syscall(SYS_gettid));
  if (timer_create(CLOCK_THREAD_CPUTIME_ID, &event, &watchdog_) != 0) {
    int error = errno;
    munmap(signal_stack_, kSignalStackSize);
    unmap_windows();
    throw std::system_error(error, std::generic_category(), "cannot create the watchdog timer");
  }
}

const char *Traps::escape_message() { return gEscapeMessage.get(); }

void Traps::fail(const std::string &message) {
  gEscapeMessage.clear();
  gEscapeMessage.text(message.c_str());
  escape(Escape::fault);
}

Traps::~Traps() {
  timer_delete(watchdog_);
  munmap(signal_stack_, kSignalStackSize);
  unmap_windows();
}

bool Traps::cpuid_faulting_available() {
  if (set_cpuid_enabled(false) != 0) {
    return false;
  }
  set_cpuid_enabled(true);
  return true;
}

Traps::Armed::Armed(Traps &traps, const MappedImage &image, AddressRange image_stack,
                    CpuidPath path, uint32_t cpuid_address, sigjmp_buf *escape)
    : path_(path), traps_(traps) {
  if (prctl(PR_SET_TSC, PR_TSC_SIGSEGV, 0, 0, 0) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot make RDTSC fault");
  }
  if (path == CpuidPath::faulting && set_cpuid_enabled(false) != 0) {
    int error = errno;
    prctl(PR_SET_TSC, PR_TSC_ENABLE, 0, 0, 0);
    throw std::system_error(error, std::generic_category(), "cannot make CPUID fault");
  }
  gTarget = {image.base(),    image.base() + image.size(), path, cpuid_address, escape,
             traps.watchdog_, {image.code(), image_stack}};
  gTrappedAccesses = 0;
  gWatchdogSeen = 0;
  __asm__ volatile("movl %%fs, %0\n\tmovl %%gs, %1" : "=r"(hwm_host_fs), "=r"(hwm_host_gs));
  __asm__ volatile("movl %%cs, %0\n\tmovl %%ds, %1\n\tmovl %%es, %2\n\tmovl %%ss, %3"
                   : "=r"(gHostSegments[0]), "=r"(gHostSegments[1]), "=r"(gHostSegments[2]),
                     "=r"(gHostSegments[3]));
  stack_t stack{};
  stack.ss_sp = traps.signal_stack_;
  stack.ss_size = kSignalStackSize;
  sigaltstack(&stack, &old_stack_);
  struct sigaction action {};
  action.sa_sigaction = hwm_trap_entry;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int signal : kTrapSignals) {
    sigaddset(&action.sa_mask, signal);
  }
  for (std::size_t i = 0; i < std::size(kTrapSignals); i++) {
    sigaction(kTrapSignals[i], &action, &old_actions_[i]);
  }
  itimerspec looks{};
  looks.it_value.tv_sec = kWatchdogSeconds;
  looks.it_interval.tv_sec = kWatchdogSeconds;
  timer_settime(traps.watchdog_, 0, &looks, nullptr);
}

void Traps::Armed::host_running(bool running) {
  prctl(PR_SET_TSC, running ? PR_TSC_ENABLE : PR_TSC_SIGSEGV, 0, 0, 0);
  if (path_ == CpuidPath::faulting) {
    set_cpuid_enabled(running);
  }
}

Traps::Armed::~Armed() {
  itimerspec off{};
  timer_settime(traps_.watchdog_, 0, &off, nullptr);
  for (std::size_t i = std::size(kTrapSignals); i-- > 0;) {
    sigaction(kTrapSignals[i], &old_actions_[i], nullptr);
  }
  sigaltstack(&old_stack_, nullptr);
  gTarget = {};
  if (path_ == CpuidPath::faulting) {
    set_cpuid_enabled(true);
  }
  prctl(PR_SET_TSC, PR_TSC_ENABLE, 0, 0, 0);
}

}  // namespace hwmsim
