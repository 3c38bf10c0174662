// The trap handler's interpreter against this processor: each instruction of
// the subset runs natively in a stub generated around it and through the
// interpreter, from the same registers, flags and stack, over a grid of
// operand values and flag inputs; registers, EIP, the arithmetic flags and
// the stack must come out the same. Instructions outside the subset, or
// whose bytes or stack accesses leave the bounds, change nothing.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Interpreter.h"

namespace {

using Bytes = std::vector<uint8_t>;
using hwmsim::AddressRange;
using hwmsim::InterpreterBounds;
using hwmsim::kArithmeticFlags;
using hwmsim::ProcessorState;
using hwmsim::Registers;

constexpr unsigned kEsp = 4;
// IF and the always-set bit 1: what popfd is given besides the flags tried.
constexpr uint32_t kBaseFlags = 0x202;

uint32_t address_of(const void *pointer) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}

// What the generated code reads and writes: the state going in and coming
// out, the host's stack pointer and which landing the instruction reached.
struct Frame {
  Registers in;
  uint32_t in_flags;
  Registers out;
  uint32_t out_flags;
  uint32_t host_esp;
  uint32_t landing;
};
Frame gFrame;

// A page of generated code: an entry that saves the host's callee-saved
// registers, loads the flags and all eight registers from gFrame and jumps
// to the instruction; landings after the instruction, at its branch target
// and at the address `ret` finds on the stack, each noting itself and
// jumping to an exit that stores the registers and flags into gFrame and
// returns to the host. Only moves run between the instruction and the
// stores of the flags, and moves change no flag.
class NativeRunner {
 public:
  static constexpr uint32_t kPage = 4096;
  static constexpr uint32_t kEntry = 0x000;
  static constexpr uint32_t kExit = 0x100;
  static constexpr uint32_t kInstruction = 0x800;
  static constexpr uint32_t kReturnLanding = 0xE00;
  // The landings: where the instruction ends, its branch target, the return address.
  enum Landing : uint32_t { after = 1, target = 2, returned = 3 };

  NativeRunner() {
    void *page = mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
      throw std::runtime_error("cannot map the stub's page");
    }
    page_ = static_cast<uint8_t *>(page);
  }
  ~NativeRunner() { munmap(page_, kPage); }

  uint32_t base() const { return address_of(page_); }
  uint32_t instruction() const { return base() + kInstruction; }
  uint32_t return_landing() const { return base() + kReturnLanding; }
  AddressRange code() const { return {base(), base() + kPage}; }

  // Places `bytes`; `branch` is its target's distance from its end, if it has one.
  void place(const Bytes &bytes, std::optional<int32_t> branch) {
    mprotect(page_, kPage, PROT_READ | PROT_WRITE);
    std::memset(page_, 0xCC, kPage);
    generate_entry();
    generate_exit();
    std::memcpy(page_ + kInstruction, bytes.data(), bytes.size());
    uint32_t end = kInstruction + static_cast<uint32_t>(bytes.size());
    landings_[after] = end;
    generate_landing(end, after);
    landings_[target] = 0;
    if (branch) {
      landings_[target] = end + static_cast<uint32_t>(*branch);
      generate_landing(landings_[target], target);
    }
    landings_[returned] = kReturnLanding;
    generate_landing(kReturnLanding, returned);
    mprotect(page_, kPage, PROT_READ | PROT_EXEC);
  }

  // Runs the instruction from `state` with `stack` as it is; `state` gets
  // what the processor left.
  void run(ProcessorState &state) {
    gFrame.in = state.registers;
    gFrame.in_flags = state.eflags;
    gFrame.landing = 0;
    reinterpret_cast<void (*)()>(page_ + kEntry)();
    state.registers = gFrame.out;
    state.eflags = gFrame.out_flags;
    state.eip = gFrame.landing == 0 ? 0 : base() + landings_[gFrame.landing];
  }

 private:
  void emit(uint32_t at, std::initializer_list<uint8_t> bytes) {
    std::memcpy(page_ + at, bytes.begin(), bytes.size());
    cursor_ = at + static_cast<uint32_t>(bytes.size());
  }
  void emit(std::initializer_list<uint8_t> bytes) { emit(cursor_, bytes); }
  void emit32(uint32_t value) {
    std::memcpy(page_ + cursor_, &value, 4);
    cursor_ += 4;
  }
  // A register moved from or to gFrame: 8B (load) or 89 (store), ModRM disp32.
  void move(uint8_t opcode, unsigned reg, const void *field) {
    emit({opcode, static_cast<uint8_t>(reg << 3 | 5)});
    emit32(address_of(field));
  }
  void jump_to(uint32_t at) {
    emit({0xE9});
    emit32(at - (cursor_ + 4));
  }

  void generate_entry() {
    emit(kEntry, {0x53, 0x56, 0x57, 0x55});  // push ebx, esi, edi, ebp
    move(0x89, kEsp, &gFrame.host_esp);
    emit({0xFF, 0x35});  // push dword [in_flags]; popfd
    emit32(address_of(&gFrame.in_flags));
    emit({0x9D});
    for (unsigned reg : {0, 1, 2, 3, 5, 6, 7, 4}) {
      move(0x8B, reg, &gFrame.in[reg]);
    }
    jump_to(kInstruction);
  }

  void generate_exit() {
    emit(kExit, {});
    for (unsigned reg = 0; reg < 8; reg++) {
      move(0x89, reg, &gFrame.out[reg]);
    }
    move(0x8B, kEsp, &gFrame.host_esp);
    emit({0x9C, 0x8F, 0x05});  // pushfd; pop dword [out_flags]
    emit32(address_of(&gFrame.out_flags));
    emit({0x5D, 0x5F, 0x5E, 0x5B, 0xC3});  // pop ebp, edi, esi, ebx; ret
  }

  // mov dword [landing], id; jmp exit
  void generate_landing(uint32_t at, Landing id) {
    emit(at, {0xC7, 0x05});
    emit32(address_of(&gFrame.landing));
    emit32(id);
    jump_to(kExit);
  }

  uint8_t *page_ = nullptr;
  uint32_t cursor_ = 0;
  uint32_t landings_[4] = {};
};

// The operand values tried in EAX and ECX (and so in AL, AH, AX, CL, CH, CX):
// zero, signs and carries at each width, nibble edges for AF.
const uint32_t kValues[] = {0x00000000, 0x00000001, 0x0000000F, 0x00000010, 0x0000007F, 0x00000080,
                            0x000000FF, 0x00007FFF, 0x00008000, 0x00008F80, 0x0000FFFF, 0x7FFFFFFF,
                            0x80000000, 0x80000001, 0xFFFFFFFF, 0x12345678, 0xFEDC0F8F};

struct Case {
  std::string name;
  Bytes bytes;
  // For a jump or call: its target's distance from the instruction's end.
  std::optional<int32_t> branch;
};

// op eax/ecx forms for each of the eight arithmetic and logic operations.
std::vector<Case> arithmetic_cases() {
  const char *names[] = {"add", "or", "adc", "sbb", "and", "sub", "xor", "cmp"};
  std::vector<Case> cases;
  for (uint8_t op = 0; op < 8; op++) {
    auto c = [&](const char *form, Bytes bytes) {
      cases.push_back({std::string(names[op]) + " " + form, std::move(bytes), std::nullopt});
    };
    uint8_t base = static_cast<uint8_t>(op * 8);
    uint8_t group = static_cast<uint8_t>(0xC1 | op << 3);  // ModRM: /op, rm ecx (or cl)
    c("cl, al", {base, 0xC8});
    c("ch, ah", {static_cast<uint8_t>(base + 2), 0xE5});
    c("ecx, eax", {static_cast<uint8_t>(base + 1), 0xC8});
    c("eax, ecx (reg form)", {static_cast<uint8_t>(base + 3), 0xC1});
    c("cx, ax", {0x66, static_cast<uint8_t>(base + 1), 0xC8});
    c("imm8, al", {static_cast<uint8_t>(base + 4), 0x80});
    c("imm32, eax", {static_cast<uint8_t>(base + 5), 0x01, 0x00, 0x00, 0x80});
    c("imm16, ax", {0x66, static_cast<uint8_t>(base + 5), 0x01, 0x80});
    c("imm8, cl (80)", {0x80, group, 0x7F});
    c("imm32, ecx (81)", {0x81, group, 0xFE, 0xFF, 0xFF, 0xFF});
    c("imm8, ecx (83)", {0x83, group, 0x80});
    c("imm8, cx (66 83)", {0x66, 0x83, group, 0x01});
    c("imm16, cx (66 81)", {0x66, 0x81, group, 0x00, 0x80});
  }
  return cases;
}

std::vector<Case> other_cases() {
  std::vector<Case> cases = {
      {"test ecx, eax", {0x85, 0xC8}, {}},
      {"test cl, al", {0x84, 0xC8}, {}},
      {"test ch, ah", {0x84, 0xE5}, {}},
      {"test cx, ax", {0x66, 0x85, 0xC8}, {}},
      {"test imm8, al", {0xA8, 0x81}, {}},
      {"test imm32, eax", {0xA9, 0x00, 0x80, 0x00, 0x80}, {}},
      {"test imm8, cl", {0xF6, 0xC1, 0x0F}, {}},
      {"test imm32, ecx", {0xF7, 0xC1, 0x01, 0x00, 0x00, 0x80}, {}},
      {"mov ecx, eax", {0x89, 0xC8}, {}},
      {"mov ecx, eax (reg form)", {0x8B, 0xC1}, {}},
      {"mov ch, al", {0x88, 0xE8}, {}},
      {"mov cl, ah", {0x8A, 0xE1}, {}},
      {"mov cx, ax", {0x66, 0x89, 0xC8}, {}},
      {"mov imm8, al", {0xB0, 0x5A}, {}},
      {"mov imm8, ah", {0xB4, 0xA5}, {}},
      {"mov imm32, ecx", {0xB9, 0x78, 0x56, 0x34, 0x12}, {}},
      {"mov imm16, ax", {0x66, 0xB8, 0x34, 0x12}, {}},
      {"mov imm8, cl (C6)", {0xC6, 0xC1, 0x99}, {}},
      {"mov imm32, eax (C7)", {0xC7, 0xC0, 0x01, 0x02, 0x03, 0x04}, {}},
      {"mov imm16, ax (66 C7)", {0x66, 0xC7, 0xC0, 0xFF, 0x7F}, {}},
      {"inc eax", {0x40}, {}},
      {"dec ecx", {0x49}, {}},
      {"inc ax", {0x66, 0x40}, {}},
      {"dec cx", {0x66, 0x49}, {}},
      {"inc al", {0xFE, 0xC0}, {}},
      {"dec ah", {0xFE, 0xCC}, {}},
      {"inc ecx (FF)", {0xFF, 0xC1}, {}},
      {"dec eax (FF)", {0xFF, 0xC8}, {}},
      {"inc cx (66 FF)", {0x66, 0xFF, 0xC1}, {}},
      {"push eax", {0x50}, {}},
      {"push esp", {0x54}, {}},
      {"pop ecx", {0x59}, {}},
      {"pop esp", {0x5C}, {}},
      {"push imm32", {0x68, 0x44, 0x33, 0x22, 0x11}, {}},
      {"push imm8", {0x6A, 0x80}, {}},
      {"call forward", {0xE8, 0x00, 0x01, 0x00, 0x00}, 0x100},
      {"call backward", {0xE8, 0x00, 0xFD, 0xFF, 0xFF}, -0x300},
      {"ret", {0xC3}, {}},
      {"jmp rel8 forward", {0xEB, 0x20}, 0x20},
      {"jmp rel8 backward", {0xEB, 0xD0}, -0x30},
      {"jmp rel32", {0xE9, 0x00, 0xFE, 0xFF, 0xFF}, -0x200},
      {"nop", {0x90}, {}},
      {"nop (66 90)", {0x66, 0x90}, {}},
      {"pause", {0xF3, 0x90}, {}},
  };
  for (uint8_t condition = 0; condition < 16; condition++) {
    std::string name = "jcc " + std::to_string(condition);
    cases.push_back({name + " rel8", {static_cast<uint8_t>(0x70 + condition), 0x40}, 0x40});
    cases.push_back({name + " rel32",
                     {0x0F, static_cast<uint8_t>(0x80 + condition), 0x00, 0xFD, 0xFF, 0xFF},
                     -0x300});
  }
  return cases;
}

// The stack both runs use: 64 words, ESP in the middle, the word at ESP
// the return landing (for ret), the others a pattern.
struct TestStack {
  static constexpr uint32_t kWords = 64;
  uint32_t words[kWords];
  void fill(uint32_t return_address) {
    for (uint32_t i = 0; i < kWords; i++) {
      words[i] = 0x5A5A0000u + i;
    }
    words[kWords / 2] = return_address;
  }
  uint32_t middle() const { return address_of(&words[kWords / 2]); }
  AddressRange range() const { return {address_of(&words[0]), address_of(&words[kWords])}; }
};

// Every combination of the six arithmetic flags, in a fixed order.
constexpr uint32_t kFlagBits[] = {0x001, 0x004, 0x010, 0x040, 0x080, 0x800};
constexpr unsigned kFlagCombinations = 1u << std::size(kFlagBits);
uint32_t flags_combination(unsigned index) {
  uint32_t flags = 0;
  for (unsigned i = 0; i < std::size(kFlagBits); i++) {
    if ((index >> i & 1) != 0) {
      flags |= kFlagBits[i];
    }
  }
  return flags;
}

std::string hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

// What an instruction left: the registers, EIP, the arithmetic flags, the
// other flags' change and the stack's words.
std::string outcome(const ProcessorState &state, uint32_t flags_before, const TestStack &stack) {
  const char *names[] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
  std::string text;
  for (unsigned i = 0; i < 8; i++) {
    text += std::string(names[i]) + " " + hex(state.registers[i]) + " ";
  }
  text += "eip " + hex(state.eip) + " flags " + hex(state.eflags & kArithmeticFlags) +
          " others changed " + hex((state.eflags ^ flags_before) & ~kArithmeticFlags) + " stack";
  for (uint32_t word : stack.words) {
    text += " " + hex(word);
  }
  return text;
}

TEST(Interpreter, EveryInstructionOfTheSubsetAsTheProcessorRunsIt) {
  NativeRunner native;
  static TestStack stack;
  std::vector<Case> cases = arithmetic_cases();
  for (Case &c : other_cases()) {
    cases.push_back(std::move(c));
  }
  unsigned index = 0;
  for (const Case &c : cases) {
    native.place(c.bytes, c.branch);
    const AddressRange code[] = {native.code()};
    const InterpreterBounds bounds{code, stack.range()};
    int failures = 0;
    for (uint32_t a : kValues) {
      for (uint32_t b : kValues) {
        // Each pair with carry clear and set; the other flags go through all
        // their combinations over the grid.
        uint32_t flags = flags_combination(index++ % kFlagCombinations) & ~kFlagBits[0];
        for (uint32_t carry : {0u, 1u}) {
          ProcessorState in;
          in.registers = {a, b, ~a, a ^ 0x5A5A5A5A, stack.middle(), b ^ 0xA5A5A5A5, a + b, a - b};
          in.eip = native.instruction();
          in.eflags = kBaseFlags | flags | carry;

          stack.fill(native.return_landing());
          ProcessorState processor = in;
          native.run(processor);
          std::string expected = outcome(processor, in.eflags, stack);

          stack.fill(native.return_landing());
          ProcessorState interpreted = in;
          bool ran = hwmsim::interpret(interpreted, bounds);
          std::string got = outcome(interpreted, in.eflags, stack);

          std::string what =
              c.name + " with eax " + hex(a) + " ecx " + hex(b) + " eflags " + hex(in.eflags);
          EXPECT_TRUE(ran) << what;
          EXPECT_EQ(got, expected) << what;
          if ((!ran || got != expected) && ++failures == 3) {
            FAIL() << "and more of " << c.name;
          }
        }
      }
    }
  }
}

// Instructions the processor must run: outside the subset, with bytes
// past the code range, or with a stack access outside the stack range.
TEST(Interpreter, LeavesEverythingElseToTheProcessor) {
  static uint8_t code[32];
  static TestStack stack;
  const AddressRange code_range[] = {{address_of(code), address_of(code + sizeof code)}};
  const uint32_t bottom = stack.range().begin;
  const uint32_t top = stack.range().end;
  struct Refused {
    const char *name;
    Bytes bytes;
    uint32_t esp;
    // Where the bytes lie: at the start of `code`, or ending at its end.
    bool at_end = false;
  };
  const uint32_t middle = stack.middle();
  const std::vector<Refused> cases = {
      {"mov eax, [ecx]", {0x8B, 0x01}, middle},
      {"mov [ecx], eax", {0x89, 0x01}, middle},
      {"add eax, [esp+4]", {0x03, 0x44, 0x24, 0x04}, middle},
      {"inc dword [eax]", {0xFF, 0x00}, middle},
      {"test [eax], imm8", {0xF6, 0x00, 0x01}, middle},
      {"movzx eax, cl", {0x0F, 0xB6, 0xC1}, middle},
      {"lea eax, [ecx+4]", {0x8D, 0x41, 0x04}, middle},
      {"shl eax, 1", {0xD1, 0xE0}, middle},
      {"imul ecx, ecx, 20", {0x6B, 0xC9, 0x14}, middle},
      {"cmove eax, ecx", {0x0F, 0x44, 0xC1}, middle},
      {"call eax", {0xFF, 0xD0}, middle},
      {"push [eax]", {0xFF, 0x30}, middle},
      {"ret 4", {0xC2, 0x04, 0x00}, middle},
      {"retf", {0xCB}, middle},
      {"int3", {0xCC}, middle},
      {"rdtsc", {0x0F, 0x31}, middle},
      {"in al, dx", {0xEC}, middle},
      {"alias 82 of 80", {0x82, 0xC1, 0x01}, middle},
      {"alias F6 /1 of test", {0xF6, 0xC9, 0x01}, middle},
      {"rep movsb", {0xF3, 0xA4}, middle},
      {"two operand-size prefixes", {0x66, 0x66, 0x40}, middle},
      {"operand-size prefix on a byte form", {0x66, 0x00, 0xC8}, middle},
      {"operand-size prefix on push", {0x66, 0x50}, middle},
      {"operand-size prefix on jcc", {0x66, 0x74, 0x00}, middle},
      {"operand-size prefix on call", {0x66, 0xE8, 0x00, 0x00}, middle},
      {"segment prefix", {0x2E, 0x40}, middle},
      {"lock prefix", {0xF0, 0x40}, middle},
      {"push below the stack", {0x50}, bottom},
      {"push imm below the stack", {0x6A, 0x01}, bottom},
      {"call below the stack", {0xE8, 0x00, 0x00, 0x00, 0x00}, bottom},
      {"push across the bottom", {0x50}, bottom + 2},
      {"pop at the top", {0x58}, top},
      {"pop across the top", {0x58}, top - 2},
      {"ret at the top", {0xC3}, top},
      {"pop at address 0", {0x58}, 0},
      {"push with esp 0", {0x50}, 0},
      {"mov imm32 cut at the code's end", {0xB8, 0x01, 0x02}, middle, true},
      {"jcc rel32 cut at the code's end", {0x0F, 0x84, 0x00, 0x00, 0x00}, middle, true},
      {"imm8 cut at the code's end", {0x83, 0xC0}, middle, true},
      {"pause cut at the code's end", {0xF3}, middle, true},
  };
  for (const Refused &c : cases) {
    std::memset(code, 0x90, sizeof code);
    uint32_t at = c.at_end ? static_cast<uint32_t>(sizeof code - c.bytes.size()) : 0;
    std::memcpy(code + at, c.bytes.data(), c.bytes.size());
    stack.fill(0x11111111);
    TestStack before = stack;
    ProcessorState state;
    state.registers = {0x100, 0x200, 0x300, 0x400, c.esp, 0x600, 0x700, 0x800};
    state.eip = address_of(code + at);
    state.eflags = kBaseFlags;
    ProcessorState original = state;
    EXPECT_FALSE(hwmsim::interpret(state, {code_range, stack.range()})) << c.name;
    EXPECT_EQ(state.registers, original.registers) << c.name;
    EXPECT_EQ(state.eip, original.eip) << c.name;
    EXPECT_EQ(state.eflags, original.eflags) << c.name;
    EXPECT_EQ(std::memcmp(stack.words, before.words, sizeof stack.words), 0) << c.name;
  }
  // Nothing runs outside the code ranges, not even a nop.
  ProcessorState state;
  state.registers[kEsp] = middle;
  state.eip = address_of(code + sizeof code);
  std::memset(code, 0x90, sizeof code);
  EXPECT_FALSE(hwmsim::interpret(state, {code_range, stack.range()}));
  state.eip = address_of(code) - 1;
  EXPECT_FALSE(hwmsim::interpret(state, {code_range, stack.range()}));
  // The last byte of the range runs, and a push to the lowest word and a pop of the highest.
  state.eip = address_of(code + sizeof code - 1);
  EXPECT_TRUE(hwmsim::interpret(state, {code_range, stack.range()}));
  code[0] = 0x50;
  state.eip = address_of(code);
  state.registers[kEsp] = bottom + 4;
  EXPECT_TRUE(hwmsim::interpret(state, {code_range, stack.range()}));
  code[0] = 0x58;
  state.eip = address_of(code);
  state.registers[kEsp] = top - 4;
  EXPECT_TRUE(hwmsim::interpret(state, {code_range, stack.range()}));
  EXPECT_EQ(state.registers[kEsp], top);
}

}  // namespace
