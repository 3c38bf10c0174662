// The trap handler and the arming of the traps.
#include "Traps.h"

#include <asm/prctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "Board.h"
#include "Instruction.h"

namespace hwmsim {

namespace {

// Makes selected instructions of a loaded image fault and carries them out in software.
// Constructing Armed turns the faults on, records the image's address range in gTarget and
// installs on_trap for SIGSEGV and SIGILL; destroying it undoes this. On a fault, on_trap copies
// the saved registers, trapped_instruction decides whether the instruction may be served, and
// emulate passes it to the active board; the results go back into the signal context. A refused
// fault goes to crash. gTarget is shared by the whole process, so two Armed objects must not
// overlap.
constexpr size_t kSignalStackSize = 256 * 1024;
constexpr uint32_t kWindowsBegin = Board::kMmioWindow;
constexpr uint32_t kWindowsEnd = Board::kPortWindow + kWindowBytes;
// The windows must adjoin: one mmap reserves both, and one range check accepts addresses in
// either.
static_assert(Board::kPortWindow == Board::kMmioWindow + kWindowBytes);

// The image whose faults the handler serves while a call runs.
struct TrapTarget {
  // Absolute addresses, end exclusive. With both zero, as when nothing is armed, the range test in
  // on_trap rejects every eip.
  uint32_t begin = 0;
  uint32_t end = 0;
  CpuidPath path = CpuidPath::patched;
  uint32_t cpuid_address = 0;
};
TrapTarget gTarget;

// Messages from the handler go out with write(2): it may have interrupted
// anything.
class Message {
 public:
  Message &text(const char *text) {
    // Text beyond the 512 bytes is dropped, so a long message is cut short instead of overrunning
    // the buffer.
    while (*text != '\0' && length_ < sizeof buffer_) {
      buffer_[length_++] = *text++;
    }
    return *this;
  }
  Message &hex(uint32_t value, int digits = 8) {
    text("0x");
    // Highest digit first: value 0x0F with 2 digits takes shifts 4 and 0 and gives "0x0f".
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
      char digit[2] = {"0123456789abcdef"[(value >> shift) & 0xF], '\0'};
      text(digit);
    }
    return *this;
  }
  void send() {
    text("\n");
    ssize_t written = write(STDERR_FILENO, buffer_, length_);
    static_cast<void>(written);
  }

 private:
  char buffer_[512];
  size_t length_ = 0;
};

// A fault that is not the image's trapped access: say what it was, then let
// it happen again with the default action, which ends the process.
void crash(int signal, const siginfo_t *info, uint32_t eip, const char *why) {
  Message message;
  message.text("hwmsim: ").text(signal == SIGILL ? "SIGILL" : "SIGSEGV").text(" at eip ").hex(eip);
  // One unsigned comparison tests both ends: an eip below begin wraps round to a large number and
  // fails.
  bool in_image = eip - gTarget.begin < gTarget.end - gTarget.begin;
  if (in_image) {
    message.text(" (image rva ").hex(eip - gTarget.begin).text(")");
  }
  message.text(", fault address ")
      .hex(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(info->si_addr)));
  message.text(": ").text(why);
  if (in_image) {
    message.text("; instruction bytes");
    const auto *code = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(eip));
    for (uint32_t i = 0; i < 8 && eip + i < gTarget.end; i++) {
      message.text(" ").hex(code[i], 2);
    }
  }
  message.send();
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  // This returns to the caller, which must leave the handler with EIP unchanged so that the same
  // instruction faults again.
  sigaction(signal, &fallback, nullptr);
}

std::optional<TrappedInstruction> trapped_instruction(int signal, uint32_t eip,
                                                      const Registers &registers,
                                                      const char **why) {
  const auto *code = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(eip));
  // At least 1, because on_trap has already checked that eip lies inside the image.
  size_t available = gTarget.end - eip;
  if (signal == SIGILL) {
    // A UD2 at another address is the image's own and is refused. The length of 2 fits because
    // CPUID (0F A2) is as long as the patch.
    if (gTarget.path == CpuidPath::patched && eip == gTarget.cpuid_address && available >= 2 &&
        code[0] == kCpuidPatch[0] && code[1] == kCpuidPatch[1]) {
      return TrappedInstruction{Operation::cpuid, 2, 0, 0, 0};
    }
    *why = "an undefined instruction that is not the patched CPUID";
    return std::nullopt;
  }
  std::optional<TrappedInstruction> insn = decode_trapped(code, available, registers);
  if (!insn) {
    *why = "an instruction the image runner does not emulate";
  } else if ((insn->operation == Operation::load || insn->operation == Operation::store) &&
             (insn->address < kWindowsBegin || insn->address >= kWindowsEnd)) {
    *why = "a memory access outside the two windows";
    // An empty result is what tells on_trap to crash; why has been set by then.
    insn.reset();
  } else if (insn->operation == Operation::cpuid && gTarget.path != CpuidPath::faulting) {
    *why = "CPUID faulted without CPUID faulting";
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
      // RDTSC returns its 64 bits in EDX:EAX, so a count of 0x100000005 gives EAX 5 and EDX 1.
      registers[0] = static_cast<uint32_t>(tsc);
      registers[2] = static_cast<uint32_t>(tsc >> 32);
      return;
    }
    case Operation::cpuid: {
      uint32_t out[4];
      board.cpuid(registers[0], out);
      // out is in the order EAX, EBX, ECX, EDX, but registers follows the encoding order EAX, ECX,
      // EDX, EBX, so out[1] goes to registers[3].
      registers[0] = out[0];
      registers[3] = out[1];
      registers[1] = out[2];
      registers[2] = out[3];
      return;
    }
  }
}

// The faults come only from the image's own instructions, which hold no lock
// of this process, so serving them through the board (which allocates) is
// safe here. A runaway wait leaves through the board's abort point.
void on_trap(int signal, siginfo_t *info, void *context) {
  greg_t *gregs = static_cast<ucontext_t *>(context)->uc_mcontext.gregs;
  uint32_t eip = static_cast<uint32_t>(gregs[REG_EIP]);
  if (eip - gTarget.begin >= gTarget.end - gTarget.begin) {
    crash(signal, info, eip, "a fault outside the image");
    return;
  }
  // The order of the x86 register numbers 0 to 7, so a register field of an instruction can index
  // the array directly.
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
    crash(signal, info, eip, insn ? "a trapped access with no active board" : why);
    return;
  }
  emulate(*board, *insn, registers);
  for (int i = 0; i < 8; i++) {
    if (kOrder[i] != REG_UESP) {
      gregs[kOrder[i]] = static_cast<greg_t>(registers[i]);
    }
  }
  // Without this step the return from the handler would run the same instruction again and fault
  // for ever.
  gregs[REG_EIP] = static_cast<greg_t>(eip + insn->length);
}

// Returns 0 on success, or -1 with errno set. The setting belongs to the calling thread, as do
// PR_SET_TSC and the alternate signal stack, so an Armed must be created, used and destroyed on
// the thread that runs the image.
long set_cpuid_enabled(bool enabled) {
  return syscall(SYS_arch_prctl, ARCH_SET_CPUID, enabled ? 1 : 0);
}

}  // namespace

Traps::Traps() {
  // MAP_FIXED_NOREPLACE fails if something is already mapped there. A kernel that does not know
  // the flag may choose another address, hence the comparison with the wanted one below.
  windows_ =
      mmap(reinterpret_cast<void *>(uintptr_t{kWindowsBegin}), kWindowsEnd - kWindowsBegin,
           PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  if (windows_ != reinterpret_cast<void *>(uintptr_t{kWindowsBegin})) {
    int error = errno;
    if (windows_ != MAP_FAILED) {
      munmap(windows_, kWindowsEnd - kWindowsBegin);
    }
    throw std::system_error(error, std::generic_category(),
                            "cannot reserve the memory windows at 0xfc000000..0xfc01ffff");
  }
  signal_stack_ = mmap(nullptr, kSignalStackSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (signal_stack_ == MAP_FAILED) {
    int error = errno;
    // The destructor does not run when the constructor throws, so the windows are released here,
    // after errno is saved.
    munmap(windows_, kWindowsEnd - kWindowsBegin);
    throw std::system_error(error, std::generic_category(), "cannot map the signal stack");
  }
}

// Every Armed made from this object must be gone first, since its handler runs on this stack.
Traps::~Traps() {
  munmap(signal_stack_, kSignalStackSize);
  munmap(windows_, kWindowsEnd - kWindowsBegin);
}

bool Traps::cpuid_faulting_available() {
  // Probes by switching CPUID off and straight back on. It leaves CPUID enabled, so calling it
  // during an armed call on the faulting path would disarm that trap.
  if (set_cpuid_enabled(false) != 0) {
    return false;
  }
  set_cpuid_enabled(true);
  return true;
}

Traps::Armed::Armed(Traps &traps, const MappedImage &image, CpuidPath path, uint32_t cpuid_address)
    : path_(path) {
  if (prctl(PR_SET_TSC, PR_TSC_SIGSEGV, 0, 0, 0) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot make RDTSC fault");
  }
  if (path == CpuidPath::faulting && set_cpuid_enabled(false) != 0) {
    int error = errno;
    // Undoes the RDTSC setting by hand, because a constructor that throws gets no destructor call.
    prctl(PR_SET_TSC, PR_TSC_ENABLE, 0, 0, 0);
    throw std::system_error(error, std::generic_category(), "cannot make CPUID fault");
  }
  // Set before the handlers go in, so that on_trap has a valid range from its first fault.
  gTarget = {image.base(), image.base() + image.size(), path, cpuid_address};
  stack_t stack{};
  stack.ss_sp = traps.signal_stack_;
  stack.ss_size = kSignalStackSize;
  sigaltstack(&stack, &old_stack_);
  struct sigaction action {};
  action.sa_sigaction = on_trap;
  // Without SA_NODEFER a signal stays blocked while its own handler runs, so a second SIGSEGV
  // raised inside on_trap ends the process.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  sigaction(SIGSEGV, &action, &old_segv_);
  sigaction(SIGILL, &action, &old_ill_);
}

// Each call with true needs a later call with false before the image resumes, or its RDTSC would
// read the real counter. The patched path leaves CPUID alone, since it was never disabled there.
void Traps::Armed::host_running(bool running) {
  prctl(PR_SET_TSC, running ? PR_TSC_ENABLE : PR_TSC_SIGSEGV, 0, 0, 0);
  if (path_ == CpuidPath::faulting) {
    set_cpuid_enabled(running);
  }
}

Traps::Armed::~Armed() {
  sigaction(SIGILL, &old_ill_, nullptr);
  sigaction(SIGSEGV, &old_segv_, nullptr);
  sigaltstack(&old_stack_, nullptr);
  // Cleared after the old handlers are back, so on_trap does not lose its range while still
  // installed.
  gTarget = {};
  if (path_ == CpuidPath::faulting) {
    set_cpuid_enabled(true);
  }
  prctl(PR_SET_TSC, PR_TSC_ENABLE, 0, 0, 0);
}

}  // namespace hwmsim
