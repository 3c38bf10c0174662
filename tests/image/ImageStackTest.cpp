// The image's stack and its gates, with functions of this program standing
// in for the image: the figure follows what the callee uses, and a host entry
// reached through a gate passes its arguments and result unchanged and adds
// nothing to the figure, however deep it goes; system calls are blocked
// exactly while the stand-in runs, and host code never sees the direction
// flag that the stand-in sets.
#include <gtest/gtest.h>

#include <cstdint>

#include "ImageArena.h"
#include "ImageStack.h"

// Stands in for image code that sets the direction flag, calls the host
// entry whose gate is its first argument (with five null arguments) and
// returns its result with the flag set again.
extern "C" uint32_t hwm_test_direction_set(uint32_t gate, uint32_t);
extern "C" uint32_t hwm_image_call(uint32_t function, uint32_t argument0, uint32_t argument1,
                                   uint32_t stack_top);
__asm__(R"(
    .text
    .type hwm_test_direction_set, @function
hwm_test_direction_set:
    movl 4(%esp), %eax
    std
    pushl $0
    pushl $0
    pushl $0
    pushl $0
    pushl $0
    call *%eax
    addl $20, %esp
    std
    ret
    .size hwm_test_direction_set, .-hwm_test_direction_set
)");

namespace {

using hwmsim::ImageStack;

// The image keeps only 4-byte alignment, and so does the call onto the
// stack: these stand-ins realign as the host entries do.
#define STAND_IN __attribute__((force_align_arg_pointer, noinline))

STAND_IN uint32_t touch_top_of_area(uint32_t bytes, uint32_t) {
  volatile uint8_t area[2048];
  for (uint32_t i = 0; i < bytes; i++) {
    area[sizeof area - 1 - i] = 1;
  }
  return area[sizeof area - 1];
}

uint32_t address(const void *pointer) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}

template <typename Function>
uint32_t address_of_function(Function function) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(function));
}

TEST(ImageStack, MeasuresHowDeepTheCallWent) {
  ImageStack stack;
  EXPECT_EQ(stack.call(address_of_function(&touch_top_of_area), 512, 0), 1u);
  uint32_t half = stack.last_use();
  EXPECT_EQ(stack.call(address_of_function(&touch_top_of_area), 1024, 0), 1u);
  EXPECT_EQ(stack.last_use() - half, 512u);
  // The stack is painted afresh for every call.
  stack.call(address_of_function(&touch_top_of_area), 512, 0);
  EXPECT_EQ(stack.last_use(), half);
}

STAND_IN EFI_STATUS EFIAPI deep_locate_ppi(const EFI_PEI_SERVICES **services, const EFI_GUID *guid,
                                           UINTN instance, EFI_PEI_PPI_DESCRIPTOR **descriptor,
                                           void **ppi) {
  volatile uint8_t area[8192];
  for (auto &byte : area) {
    byte = 0;
  }
  *ppi = reinterpret_cast<void *>(address(services) + address(guid) + instance +
                                  address(descriptor) + area[0]);
  return 0x80000005u;
}

hwmsim::HostEntries gGates;

STAND_IN uint32_t call_through(uint32_t direct, uint32_t) {
  void *ppi = nullptr;
  auto locate = direct != 0 ? &deep_locate_ppi : gGates.locate_ppi;
  EFI_STATUS status = locate(reinterpret_cast<const EFI_PEI_SERVICES **>(0x1000),
                             reinterpret_cast<const EFI_GUID *>(0x200), 0x30, nullptr, &ppi);
  return status == 0x80000005u ? address(ppi) : 0;
}

TEST(ImageStack, KeepsHostEntriesReachedThroughTheGatesOutOfTheFigure) {
  hwmsim::HostEntries targets = hwmsim::SubstituteHost::own_entries();
  targets.locate_ppi = deep_locate_ppi;
  gGates = ImageStack::gates(targets);
  ImageStack stack;
  EXPECT_EQ(stack.call(address_of_function(&call_through), 0, 0), 0x1230u);
  EXPECT_LT(stack.last_use(), 256u);
  EXPECT_EQ(stack.call(address_of_function(&call_through), 1, 0), 0x1230u);
  EXPECT_GT(stack.last_use(), 8192u);
}

STAND_IN EFI_STATUS EFIAPI selector_locate_ppi(const EFI_PEI_SERVICES **, const EFI_GUID *, UINTN,
                                               EFI_PEI_PPI_DESCRIPTOR **, void **) {
  return hwm_syscall_selector;
}

// The selector before, inside and after a host entry, a byte each.
STAND_IN uint32_t selectors_around_a_host_entry(uint32_t, uint32_t) {
  uint32_t before = hwm_syscall_selector;
  uint32_t inside = gGates.locate_ppi(nullptr, nullptr, 0, nullptr, nullptr);
  uint32_t after = hwm_syscall_selector;
  return before | inside << 8 | after << 16;
}

TEST(ImageStack, BlocksSystemCallsExactlyWhileTheImageRuns) {
  hwmsim::HostEntries targets = hwmsim::SubstituteHost::own_entries();
  targets.locate_ppi = selector_locate_ppi;
  gGates = ImageStack::gates(targets);
  ImageStack stack;
  constexpr uint32_t kBlocked = hwmsim::kSystemCallsBlocked;
  constexpr uint32_t kAllowed = hwmsim::kSystemCallsAllowed;
  EXPECT_EQ(stack.call(address_of_function(&selectors_around_a_host_entry), 0, 0),
            kBlocked | kAllowed << 8 | kBlocked << 16);
  EXPECT_EQ(hwm_syscall_selector, kAllowed);
}

constexpr uint32_t kDirectionFlag = 0x400;

STAND_IN EFI_STATUS EFIAPI direction_locate_ppi(const EFI_PEI_SERVICES **, const EFI_GUID *, UINTN,
                                                EFI_PEI_PPI_DESCRIPTOR **, void **) {
  return __builtin_ia32_readeflags_u32() & kDirectionFlag;
}

// The call onto the stack is made directly, so that the flag is read as
// soon as it returns, before any of the C library's code (some of which
// clears the flag itself) runs.
TEST(ImageStack, HostCodeRunsWithTheDirectionFlagClear) {
  hwmsim::HostEntries targets = hwmsim::SubstituteHost::own_entries();
  targets.locate_ppi = direction_locate_ppi;
  hwmsim::HostEntries gates = ImageStack::gates(targets);
  alignas(16) static uint8_t stack[4096];
  uint32_t in_host_entry =
      hwm_image_call(address_of_function(&hwm_test_direction_set),
                     address_of_function(gates.locate_ppi), 0, address(stack + sizeof stack));
  uint32_t after_return = __builtin_ia32_readeflags_u32() & kDirectionFlag;
  EXPECT_EQ(in_host_entry, 0u);
  EXPECT_EQ(after_return, 0u);
}

}  // namespace
