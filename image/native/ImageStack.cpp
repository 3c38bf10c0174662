// The image's stack, the switch onto it, and the gates of the host entries.
#include "ImageStack.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "Format.h"
#include "ImageArena.h"

namespace hwmsim {

namespace {

constexpr uint32_t kPaint = 0xA55AC33Cu;

// What the gates share with this file; the offsets are used by the assembly.
struct GateState {
  uint32_t targets[4];
  uint32_t entered;
  uint32_t returned;
  uint32_t scratch_top;
  uint32_t return_address;
  uint32_t entry_stack_pointer;
  uint32_t index;
  uint32_t result;
  volatile uint8_t *selector = &hwm_syscall_selector;
  // The host's segment registers as hwm_image_call found them, and what the
  // image left in them and in EFLAGS when it last returned or called a gate.
  SegmentState host;
  SegmentState seen;
  uint32_t seen_flags;
};
static_assert(offsetof(GateState, entered) == 16 && offsetof(GateState, returned) == 20 &&
              offsetof(GateState, scratch_top) == 24 && offsetof(GateState, return_address) == 28 &&
              offsetof(GateState, entry_stack_pointer) == 32 && offsetof(GateState, index) == 36 &&
              offsetof(GateState, result) == 40 && offsetof(GateState, selector) == 44 &&
              offsetof(GateState, host) == 48 && offsetof(GateState, seen) == 68 &&
              offsetof(GateState, seen_flags) == 88);
static_assert(offsetof(SegmentState, ds) == 0 && offsetof(SegmentState, es) == 4 &&
              offsetof(SegmentState, fs) == 8 && offsetof(SegmentState, gs) == 12 &&
              offsetof(SegmentState, ss) == 16);
// The assembly stores these into the selector.
static_assert(kSystemCallsAllowed == 0 && kSystemCallsBlocked == 1);

ImageStack *gActiveStack = nullptr;

constexpr uint32_t kAlignmentCheck = 0x40000;

// The gates' own calls run here, so that they leave no trace on the image's
// stack.
alignas(16) uint8_t gScratch[16 * 1024];

void gate_entered(uint32_t stack_pointer) {
  if (gActiveStack != nullptr) {
    gActiveStack->host_entered(stack_pointer);
  }
}

void gate_returned(uint32_t stack_pointer) {
  if (gActiveStack != nullptr) {
    gActiveStack->host_returned(stack_pointer);
  }
}

std::string selector_text(uint32_t value) { return hex(static_cast<uint16_t>(value), 4); }

}  // namespace

extern "C" {
__attribute__((visibility("hidden"))) GateState hwm_gate_state;
uint32_t hwm_image_call(uint32_t function, uint32_t argument0, uint32_t argument1,
                        uint32_t stack_top);
void hwm_gate_0();
void hwm_gate_1();
void hwm_gate_2();
void hwm_gate_3();
}

// hwm_image_call keeps the host's segment registers, switches to the new
// stack, pushes the two arguments, blocks system calls and calls; the image
// keeps EBP, so EBP leads back, where system calls are allowed again, what
// the image left in EFLAGS and the segment registers is kept, and the
// host's are put back: its segment registers, and EFLAGS with every flag
// that user code can change clear (direction, alignment check and trap flag
// included; the i386 ABI has DF clear in host code).
//
// A gate is entered with the image's return address at ESP and the
// arguments above it. It keeps what the image left in EFLAGS and the
// segment registers and puts back the host's, allows system calls, keeps
// the return address, notes the host entry on the scratch stack (where
// ImageStack looks at what the image left), calls the target on the
// image's stack with the arguments where they are, notes the return on the
// scratch stack, blocks system calls and goes back with the target's EAX.
// Only EAX, ECX and EDX are used, which cdecl lets a callee clobber. The
// state is reached PC-relative, as this program is position independent;
// the one word below ESP that the PC probe and EFLAGS overwrite is put back
// before the host entry is noted.
//
// A segment register the image made unusable (a null %ds, a small %ss)
// makes one of these instructions fault, which the trap handler reports;
// the kernel gives a signal handler usable %ds, %es and %ss, and the
// handler puts back %fs and %gs.
__asm__(R"(
    .text
    .macro HWM_KEEP_SEGMENTS base, scratch, offset
    movl %ds, \scratch
    movl \scratch, \offset+0(\base)
    movl %es, \scratch
    movl \scratch, \offset+4(\base)
    movl %fs, \scratch
    movl \scratch, \offset+8(\base)
    movl %gs, \scratch
    movl \scratch, \offset+12(\base)
    movl %ss, \scratch
    movl \scratch, \offset+16(\base)
    .endm
    .macro HWM_HOST_SEGMENTS base, scratch
    movl 48(\base), \scratch
    movl \scratch, %ds
    movl 52(\base), \scratch
    movl \scratch, %es
    movl 56(\base), \scratch
    movl \scratch, %fs
    movl 60(\base), \scratch
    movl \scratch, %gs
    movl 64(\base), \scratch
    movl \scratch, %ss
    .endm

    .globl hwm_image_call
    .hidden hwm_image_call
    .type hwm_image_call, @function
hwm_image_call:
    pushl %ebp
    movl %esp, %ebp
    call 1f
1:  popl %ecx
    addl $_GLOBAL_OFFSET_TABLE_+(.-1b), %ecx
    leal hwm_gate_state@GOTOFF(%ecx), %edx
    HWM_KEEP_SEGMENTS %edx, %eax, 48
    movl 20(%ebp), %esp
    pushl 16(%ebp)
    pushl 12(%ebp)
    movb $1, hwm_syscall_selector@GOTOFF(%ecx)
    call *8(%ebp)
    .globl hwm_image_return
    .hidden hwm_image_return
hwm_image_return:
    movl %ebp, %esp
    pushfl
    pushl %eax
    call 2f
2:  popl %ecx
    addl $_GLOBAL_OFFSET_TABLE_+(.-2b), %ecx
    movb $0, hwm_syscall_selector@GOTOFF(%ecx)
    leal hwm_gate_state@GOTOFF(%ecx), %edx
    movl 4(%esp), %eax
    movl %eax, 88(%edx)
    HWM_KEEP_SEGMENTS %edx, %eax, 68
    HWM_HOST_SEGMENTS %edx, %eax
    popl %eax
    movl $0x202, (%esp)
    popfl
    popl %ebp
    ret
    .size hwm_image_call, .-hwm_image_call

    .macro HWM_GATE index
    .globl hwm_gate_\index
    .hidden hwm_gate_\index
    .type hwm_gate_\index, @function
hwm_gate_\index:
    movl $\index, %eax
    jmp .Lhwm_gate_common
    .size hwm_gate_\index, .-hwm_gate_\index
    .endm
    HWM_GATE 0
    HWM_GATE 1
    HWM_GATE 2
    HWM_GATE 3

.Lhwm_gate_common:
    movl -4(%esp), %ecx
    call 1f
1:  popl %edx
    addl $_GLOBAL_OFFSET_TABLE_+(.-1b), %edx
    leal hwm_gate_state@GOTOFF(%edx), %edx
    pushfl
    popl 88(%edx)
    pushl $0x202
    popfl
    movl %ecx, -4(%esp)
    HWM_KEEP_SEGMENTS %edx, %ecx, 68
    HWM_HOST_SEGMENTS %edx, %ecx
    movl 44(%edx), %ecx
    movb $0, (%ecx)
    popl 28(%edx)
    movl %eax, 36(%edx)
    movl %esp, 32(%edx)
    movl 24(%edx), %esp
    pushl %edx
    subl $8, %esp
    pushl 32(%edx)
    call *16(%edx)
    addl $12, %esp
    popl %edx
    movl 32(%edx), %esp
    movl 36(%edx), %eax
    call *(%edx,%eax,4)
    movl %eax, %ecx
    call 2f
2:  popl %edx
    addl $_GLOBAL_OFFSET_TABLE_+(.-2b), %edx
    leal hwm_gate_state@GOTOFF(%edx), %edx
    movl %ecx, 40(%edx)
    movl 24(%edx), %esp
    pushl %edx
    subl $8, %esp
    pushl 32(%edx)
    call *20(%edx)
    addl $12, %esp
    popl %edx
    movl 44(%edx), %ecx
    movb $1, (%ecx)
    movl 32(%edx), %esp
    movl 40(%edx), %eax
    pushl 28(%edx)
    ret
)");

ImageStack::ImageStack() {
  uint32_t page = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
  void *memory = mmap(nullptr, kSize + page, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (memory == MAP_FAILED) {
    throw std::system_error(errno, std::generic_category(), "cannot map the image's stack");
  }
  mapping_ = static_cast<uint8_t *>(memory);
  if (mprotect(mapping_, page, PROT_NONE) != 0) {
    int error = errno;
    munmap(mapping_, kSize + page);
    throw std::system_error(error, std::generic_category(), "cannot guard the image's stack");
  }
  limit_ = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(mapping_)) + page;
}

ImageStack::~ImageStack() {
  if (gActiveStack == this) {
    gActiveStack = nullptr;
  }
  munmap(mapping_, kSize + (limit_ - static_cast<uint32_t>(reinterpret_cast<uintptr_t>(mapping_))));
}

std::string ImageStack::unusable_state() {
  const SegmentState &host = hwm_gate_state.host;
  const SegmentState &seen = hwm_gate_state.seen;
  const struct {
    const char *name;
    uint32_t host;
    uint32_t seen;
  } registers[] = {{"%ds", host.ds, seen.ds},
                   {"%es", host.es, seen.es},
                   {"%fs", host.fs, seen.fs},
                   {"%gs", host.gs, seen.gs},
                   {"%ss", host.ss, seen.ss}};
  for (const auto &reg : registers) {
    if (static_cast<uint16_t>(reg.seen) != static_cast<uint16_t>(reg.host)) {
      return std::string(reg.name) + " " + selector_text(reg.seen) + ", the host's " +
             selector_text(reg.host);
    }
  }
  if ((hwm_gate_state.seen_flags & kAlignmentCheck) != 0) {
    return "the alignment check flag (AC) set";
  }
  return "";
}

void ImageStack::paint(uint32_t from, uint32_t to) {
  for (uint32_t address = from; address + 4 <= to; address += 4) {
    *reinterpret_cast<uint32_t *>(static_cast<uintptr_t>(address)) = kPaint;
  }
}

uint32_t ImageStack::lowest_used() const {
  uint32_t address = limit_;
  while (address < top() &&
         *reinterpret_cast<const uint32_t *>(static_cast<uintptr_t>(address)) == kPaint) {
    address += 4;
  }
  return address;
}

uint32_t ImageStack::call(uint32_t function, uint32_t argument0, uint32_t argument1,
                          const std::function<void(bool)> &host_running,
                          const std::function<void(const std::string &)> &on_fault) {
  host_running_ = host_running;
  on_fault_ = on_fault;
  paint(limit_, top());
  deepest_ = top();
  gActiveStack = this;
  uint32_t result = hwm_image_call(function, argument0, argument1, top());
  deepest_ = std::min(deepest_, lowest_used());
  last_use_ = top() - deepest_;
  left_state_ = unusable_state();
  return result;
}

// The image's return address lies just below the arguments.
void ImageStack::host_entered(uint32_t stack_pointer) {
  std::string left = unusable_state();
  if (!left.empty() && on_fault_) {
    on_fault_(left);
  }
  deepest_ = std::min({deepest_, lowest_used(), stack_pointer - 4});
  if (host_running_) {
    host_running_(true);
  }
}

void ImageStack::host_returned(uint32_t stack_pointer) {
  if (host_running_) {
    host_running_(false);
  }
  paint(limit_, stack_pointer);
}

HostEntries ImageStack::gates(const HostEntries &targets) {
  auto address = [](auto function) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(function));
  };
  hwm_gate_state.targets[0] = address(targets.locate_ppi);
  hwm_gate_state.targets[1] = address(targets.install_ppi);
  hwm_gate_state.targets[2] = address(targets.host_query);
  hwm_gate_state.targets[3] = address(targets.service_call);
  hwm_gate_state.entered = address(&gate_entered);
  hwm_gate_state.returned = address(&gate_returned);
  hwm_gate_state.scratch_top = address(gScratch + sizeof gScratch);
  return {reinterpret_cast<EFI_PEI_LOCATE_PPI>(&hwm_gate_0),
          reinterpret_cast<EFI_PEI_INSTALL_PPI>(&hwm_gate_1),
          reinterpret_cast<HWM_HOST_QUERY>(&hwm_gate_2),
          reinterpret_cast<HWM_SERVICE_CALL>(&hwm_gate_3)};
}

}  // namespace hwmsim
