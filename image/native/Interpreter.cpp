// The interpreter of the handler's subset: decoding, the flags of the
// arithmetic and logic operations, and the checked stack accesses.
#include "Interpreter.h"

#include <cstring>

namespace hwmsim {

namespace {

constexpr uint32_t kCarry = 0x001;
constexpr uint32_t kParity = 0x004;
constexpr uint32_t kAdjust = 0x010;
constexpr uint32_t kZero = 0x040;
constexpr uint32_t kSign = 0x080;
constexpr uint32_t kOverflow = 0x800;
static_assert((kCarry | kParity | kAdjust | kZero | kSign | kOverflow) == kArithmeticFlags);

constexpr unsigned kEax = 0;
constexpr unsigned kEsp = 4;
constexpr uint8_t kOperandSize = 0x66;
constexpr uint8_t kRepeat = 0xF3;
constexpr uint8_t kNop = 0x90;
constexpr uint8_t kTwoByte = 0x0F;

// The operations of opcodes 00 to 3D and of the 80, 81 and 83 groups, in
// their encoding order; test shares the logic operations' flags.
enum class Alu { add, bitwise_or, adc, sbb, bitwise_and, sub, bitwise_xor, cmp, test };

uint32_t mask_of(unsigned width) { return width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1; }

uint32_t sign_of(unsigned width) { return 1u << (8 * width - 1); }

// ZF, SF and PF of a result (PF: an even number of bits set in its low byte).
uint32_t result_flags(uint32_t result, unsigned width) {
  uint32_t flags = 0;
  if ((result & mask_of(width)) == 0) {
    flags |= kZero;
  }
  if ((result & sign_of(width)) != 0) {
    flags |= kSign;
  }
  if (__builtin_parity(result & 0xFF) == 0) {
    flags |= kParity;
  }
  return flags;
}

// The result of `a op b` in `width` bytes, and the new EFLAGS.
std::pair<uint32_t, uint32_t> alu(Alu op, uint32_t a, uint32_t b, unsigned width, uint32_t eflags) {
  uint32_t mask = mask_of(width);
  uint32_t sign = sign_of(width);
  a &= mask;
  b &= mask;
  uint32_t carry_in = (op == Alu::adc || op == Alu::sbb) ? (eflags & kCarry) : 0;
  uint32_t result = 0;
  uint32_t flags = 0;
  switch (op) {
    case Alu::add:
    case Alu::adc: {
      uint64_t sum = uint64_t{a} + b + carry_in;
      result = static_cast<uint32_t>(sum) & mask;
      flags = (sum > mask ? kCarry : 0) | (((a ^ result) & (b ^ result) & sign) ? kOverflow : 0) |
              ((a ^ b ^ result) & kAdjust);
      break;
    }
    case Alu::sub:
    case Alu::sbb:
    case Alu::cmp:
      result = (a - b - carry_in) & mask;
      flags = (uint64_t{a} < uint64_t{b} + carry_in ? kCarry : 0) |
              (((a ^ b) & (a ^ result) & sign) ? kOverflow : 0) | ((a ^ b ^ result) & kAdjust);
      break;
    case Alu::bitwise_or:
      result = a | b;
      break;
    case Alu::bitwise_and:
    case Alu::test:
      result = a & b;
      break;
    case Alu::bitwise_xor:
      result = a ^ b;
      break;
  }
  return {result, (eflags & ~kArithmeticFlags) | flags | result_flags(result, width)};
}

bool writes_result(Alu op) { return op != Alu::cmp && op != Alu::test; }

// Whether condition `code` (the low nibble of a jcc) holds.
bool condition(unsigned code, uint32_t eflags) {
  bool carry = (eflags & kCarry) != 0;
  bool zero = (eflags & kZero) != 0;
  bool sign = (eflags & kSign) != 0;
  bool overflow = (eflags & kOverflow) != 0;
  bool holds = false;
  switch (code >> 1) {
    case 0:
      holds = overflow;
      break;
    case 1:
      holds = carry;
      break;
    case 2:
      holds = zero;
      break;
    case 3:
      holds = carry || zero;
      break;
    case 4:
      holds = sign;
      break;
    case 5:
      holds = (eflags & kParity) != 0;
      break;
    case 6:
      holds = sign != overflow;
      break;
    default:
      holds = zero || sign != overflow;
      break;
  }
  return (code & 1) != 0 ? !holds : holds;
}

// Reads the instruction's bytes in turn, never past the code range.
class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  // The next `count` bytes (1, 2 or 4) as a little-endian number.
  bool take(unsigned count, uint32_t &value) {
    if (bytes_.size() - used_ < count) {
      return false;
    }
    value = 0;
    for (unsigned i = 0; i < count; i++) {
      value |= uint32_t{bytes_[used_ + i]} << (8 * i);
    }
    used_ += count;
    return true;
  }
  // A byte, sign-extended.
  bool take_signed8(uint32_t &value) {
    if (!take(1, value)) {
      return false;
    }
    value = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(value)));
    return true;
  }
  unsigned used() const { return used_; }

 private:
  std::span<const uint8_t> bytes_;
  unsigned used_ = 0;
};

// The ModRM byte of a register-only form (mod 3): its reg and rm fields.
struct RegisterPair {
  unsigned reg = 0;
  unsigned rm = 0;
};

bool take_register_pair(Cursor &cursor, RegisterPair &pair) {
  uint32_t modrm = 0;
  if (!cursor.take(1, modrm) || (modrm >> 6) != 3) {
    return false;
  }
  pair = {(modrm >> 3) & 7, modrm & 7};
  return true;
}

// The word at `address` of the stack, if all its bytes lie there.
bool stack_read(const InterpreterBounds &bounds, uint32_t address, uint32_t &value) {
  if (!bounds.stack.holds(address, 4)) {
    return false;
  }
  std::memcpy(&value, reinterpret_cast<const void *>(uintptr_t{address}), 4);
  return true;
}

bool push(ProcessorState &state, const InterpreterBounds &bounds, uint32_t value) {
  uint32_t address = state.registers[kEsp] - 4;
  if (!bounds.stack.holds(address, 4)) {
    return false;
  }
  std::memcpy(reinterpret_cast<void *>(uintptr_t{address}), &value, 4);
  state.registers[kEsp] = address;
  return true;
}

bool pop(ProcessorState &state, const InterpreterBounds &bounds, uint32_t &value) {
  if (!stack_read(bounds, state.registers[kEsp], value)) {
    return false;
  }
  state.registers[kEsp] += 4;
  return true;
}

// The instruction whose first byte after an optional operand-size prefix is
// `opcode`; `cursor` stands after it. Every refusal comes before the first
// change to `state` or the stack.
bool run(ProcessorState &state, const InterpreterBounds &bounds, Cursor &cursor, uint8_t opcode,
         bool operand16) {
  Registers &registers = state.registers;
  const unsigned width = operand16 ? 2 : 4;
  // Sets EIP past the instruction, or `distance` beyond that.
  auto advance = [&](uint32_t distance = 0) { state.eip += cursor.used() + distance; };
  auto arithmetic = [&](Alu op, unsigned destination, uint32_t source, unsigned size) {
    auto [result, eflags] =
        alu(op, register_operand(registers, destination, size), source, size, state.eflags);
    if (writes_result(op)) {
      set_register_operand(registers, destination, size, result);
    }
    state.eflags = eflags;
    advance();
    return true;
  };
  // inc and dec leave CF as it was.
  auto step = [&](Alu op, unsigned reg, unsigned size) {
    auto [result, eflags] = alu(op, register_operand(registers, reg, size), 1, size, state.eflags);
    set_register_operand(registers, reg, size, result);
    state.eflags = (eflags & ~kCarry) | (state.eflags & kCarry);
    advance();
    return true;
  };
  RegisterPair pair;
  uint32_t immediate = 0;

  // 00 to 3D: op r/m8, r8; op r/m, r; op r8, r/m8; op r, r/m; op AL, imm8;
  // op eAX, imm (the others of that block are prefixes and other opcodes).
  if (opcode < 0x40 && (opcode & 7) < 6) {
    auto op = static_cast<Alu>(opcode >> 3);
    unsigned form = opcode & 7;
    unsigned size = (form & 1) == 0 ? 1 : width;
    if (size == 1 && operand16) {
      return false;
    }
    if (form >= 4) {
      return cursor.take(size, immediate) && arithmetic(op, kEax, immediate, size);
    }
    if (!take_register_pair(cursor, pair)) {
      return false;
    }
    return form < 2 ? arithmetic(op, pair.rm, register_operand(registers, pair.reg, size), size)
                    : arithmetic(op, pair.reg, register_operand(registers, pair.rm, size), size);
  }
  switch (opcode) {
    case 0x80:  // op r/m8, imm8
    case 0x81:  // op r/m, imm
    case 0x83:  // op r/m, imm8 sign-extended
    {
      unsigned size = opcode == 0x80 ? 1 : width;
      if ((size == 1 && operand16) || !take_register_pair(cursor, pair)) {
        return false;
      }
      bool taken = opcode == 0x83 ? cursor.take_signed8(immediate) : cursor.take(size, immediate);
      return taken && arithmetic(static_cast<Alu>(pair.reg), pair.rm, immediate, size);
    }
    case 0x84:  // test r/m8, r8
    case 0x85:  // test r/m, r
    {
      unsigned size = opcode == 0x84 ? 1 : width;
      if ((size == 1 && operand16) || !take_register_pair(cursor, pair)) {
        return false;
      }
      return arithmetic(Alu::test, pair.rm, register_operand(registers, pair.reg, size), size);
    }
    case 0xA8:  // test al, imm8
    case 0xA9:  // test eAX, imm
    {
      unsigned size = opcode == 0xA8 ? 1 : width;
      if (size == 1 && operand16) {
        return false;
      }
      return cursor.take(size, immediate) && arithmetic(Alu::test, kEax, immediate, size);
    }
    case 0xF6:  // test r/m8, imm8
    case 0xF7:  // test r/m, imm
    {
      unsigned size = opcode == 0xF6 ? 1 : width;
      if ((size == 1 && operand16) || !take_register_pair(cursor, pair) || pair.reg != 0) {
        return false;
      }
      return cursor.take(size, immediate) && arithmetic(Alu::test, pair.rm, immediate, size);
    }
    case 0x88:  // mov r/m8, r8
    case 0x89:  // mov r/m, r
    case 0x8A:  // mov r8, r/m8
    case 0x8B:  // mov r, r/m
    {
      unsigned size = (opcode & 1) == 0 ? 1 : width;
      if ((size == 1 && operand16) || !take_register_pair(cursor, pair)) {
        return false;
      }
      bool to_rm = opcode <= 0x89;
      unsigned destination = to_rm ? pair.rm : pair.reg;
      unsigned source = to_rm ? pair.reg : pair.rm;
      set_register_operand(registers, destination, size, register_operand(registers, source, size));
      advance();
      return true;
    }
    case 0xC6:  // mov r/m8, imm8
    case 0xC7:  // mov r/m, imm
    {
      unsigned size = opcode == 0xC6 ? 1 : width;
      if ((size == 1 && operand16) || !take_register_pair(cursor, pair) || pair.reg != 0 ||
          !cursor.take(size, immediate)) {
        return false;
      }
      set_register_operand(registers, pair.rm, size, immediate);
      advance();
      return true;
    }
    case 0xFE:  // inc r/m8, dec r/m8
    case 0xFF:  // inc r/m, dec r/m
    {
      unsigned size = opcode == 0xFE ? 1 : width;
      if ((size == 1 && operand16) || !take_register_pair(cursor, pair) || pair.reg > 1) {
        return false;
      }
      return step(pair.reg == 0 ? Alu::add : Alu::sub, pair.rm, size);
    }
    case kNop:
      advance();
      return true;
    default:
      break;
  }
  if (opcode >= 0x40 && opcode <= 0x4F) {  // inc r, dec r
    return step(opcode < 0x48 ? Alu::add : Alu::sub, opcode & 7, width);
  }
  if (opcode >= 0xB0 && opcode <= 0xBF) {  // mov r8, imm8; mov r, imm
    unsigned size = opcode < 0xB8 ? 1 : width;
    if ((size == 1 && operand16) || !cursor.take(size, immediate)) {
      return false;
    }
    set_register_operand(registers, opcode & 7, size, immediate);
    advance();
    return true;
  }
  // The stack and the jumps, in their 32-bit forms only.
  if (operand16) {
    return false;
  }
  if (opcode >= 0x50 && opcode <= 0x57) {  // push r (push esp pushes its value before)
    if (!push(state, bounds, registers[opcode & 7])) {
      return false;
    }
    advance();
    return true;
  }
  if (opcode >= 0x58 && opcode <= 0x5F) {  // pop r (pop esp loads the word it read)
    uint32_t value = 0;
    if (!pop(state, bounds, value)) {
      return false;
    }
    registers[opcode & 7] = value;
    advance();
    return true;
  }
  if (opcode >= 0x70 && opcode <= 0x7F) {  // jcc rel8
    if (!cursor.take_signed8(immediate)) {
      return false;
    }
    advance(condition(opcode & 0xF, state.eflags) ? immediate : 0);
    return true;
  }
  switch (opcode) {
    case 0x68:  // push imm32
    case 0x6A:  // push imm8 sign-extended
    {
      bool taken = opcode == 0x6A ? cursor.take_signed8(immediate) : cursor.take(4, immediate);
      if (!taken || !push(state, bounds, immediate)) {
        return false;
      }
      advance();
      return true;
    }
    case 0xEB:  // jmp rel8
      if (!cursor.take_signed8(immediate)) {
        return false;
      }
      advance(immediate);
      return true;
    case 0xE9:  // jmp rel32
      if (!cursor.take(4, immediate)) {
        return false;
      }
      advance(immediate);
      return true;
    case 0xE8:  // call rel32
      if (!cursor.take(4, immediate) || !push(state, bounds, state.eip + cursor.used())) {
        return false;
      }
      advance(immediate);
      return true;
    case 0xC3:  // ret
    {
      uint32_t target = 0;
      if (!pop(state, bounds, target)) {
        return false;
      }
      state.eip = target;
      return true;
    }
    case kTwoByte:  // jcc rel32
    {
      uint32_t second = 0;
      if (!cursor.take(1, second) || second < 0x80 || second > 0x8F || !cursor.take(4, immediate)) {
        return false;
      }
      advance(condition(second & 0xF, state.eflags) ? immediate : 0);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

std::span<const uint8_t> code_bytes(const InterpreterBounds &bounds, uint32_t address) {
  for (const AddressRange &range : bounds.code) {
    if (range.holds(address, 1)) {
      return {reinterpret_cast<const uint8_t *>(uintptr_t{address}), range.end - address};
    }
  }
  return {};
}

bool interpret(ProcessorState &state, const InterpreterBounds &bounds) {
  Cursor cursor(code_bytes(bounds, state.eip));
  uint32_t first = 0;
  if (!cursor.take(1, first)) {
    return false;
  }
  if (first == kRepeat) {  // pause is F3 90; no other F3 form runs here
    uint32_t second = 0;
    if (!cursor.take(1, second) || second != kNop) {
      return false;
    }
    state.eip += cursor.used();
    return true;
  }
  bool operand16 = first == kOperandSize;
  if (operand16 && !cursor.take(1, first)) {
    return false;
  }
  // One operand-size prefix at most.
  if (first == kOperandSize) {
    return false;
  }
  return run(state, bounds, cursor, static_cast<uint8_t>(first), operand16);
}

}  // namespace hwmsim
