// The decoder of the trapping instructions: 32-bit addressing only, as the
// image runs in flat 32-bit mode.
#include "Instruction.h"

namespace hwmsim {

namespace {

// These index Registers, but in the rm and base fields 4 and 5 can also be escapes that stand for
// no register.
constexpr unsigned kEdx = 2;
constexpr unsigned kEsp = 4;
constexpr unsigned kEbp = 5;

// The effective address of a ModRM memory operand starting at `code`, and
// the bytes of ModRM, SIB and displacement; nullopt for a register operand
// or when the bytes run out.
std::optional<std::pair<uint32_t, unsigned>> memory_operand(const uint8_t *code, size_t available,
                                                            const Registers &registers) {
  if (available < 1) {
    return std::nullopt;
  }
  // For 8B 44 B1 08 the ModRM byte 44 gives mod 1 and rm 4, so SIB byte B1 follows: scale 2, index
  // ESI, base ECX. With ECX 0x1000 and ESI 3 the address is 0x1000 + 0xC + 8 = 0x1014, from 3
  // bytes.
  unsigned mod = code[0] >> 6;
  unsigned rm = code[0] & 7;
  if (mod == 3) {
    return std::nullopt;
  }
  unsigned used = 1;
  uint32_t address = 0;
  bool base_displacement32 = false;
  if (rm == kEsp) {
    if (available < 2) {
      return std::nullopt;
    }
    unsigned scale = code[1] >> 6;
    unsigned index = (code[1] >> 3) & 7;
    unsigned base = code[1] & 7;
    used = 2;
    // Index 4 means no index, as ESP cannot be scaled.
    if (index != kEsp) {
      address += registers[index] << scale;
    }
    // Base 5 under mod 0 means a 32-bit displacement and no base register; EBP as a base needs mod
    // 1 or 2.
    if (base == kEbp && mod == 0) {
      base_displacement32 = true;
    } else {
      address += registers[base];
    }
  } else if (rm == kEbp && mod == 0) {
    // The same escape without a SIB byte: the displacement alone is the address.
    base_displacement32 = true;
  } else {
    address += registers[rm];
  }
  unsigned displacement = base_displacement32 ? 4 : mod == 1 ? 1 : mod == 2 ? 4 : 0;
  if (available < used + displacement) {
    return std::nullopt;
  }
  if (displacement == 1) {
    // Sign-extended, so 0xFC subtracts 4 through unsigned wraparound.
    address += static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(code[used])));
  } else if (displacement == 4) {
    address += uint32_t{code[used]} | uint32_t{code[used + 1]} << 8 |
               uint32_t{code[used + 2]} << 16 | uint32_t{code[used + 3]} << 24;
  }
  return std::pair{address, used + displacement};
}

}  // namespace

// The first byte selects port I/O, RDTSC and CPUID; only what falls through is tried as a move. An
// operand-size prefix is therefore accepted on moves alone.
std::optional<TrappedInstruction> decode_trapped(const uint8_t *code, size_t available,
                                                 const Registers &registers) {
  if (available < 1) {
    return std::nullopt;
  }
  TrappedInstruction insn;
  switch (code[0]) {
    case 0xEC:  // in al, dx
    case 0xEE:  // out dx, al
      insn.operation = code[0] == 0xEC ? Operation::port_in : Operation::port_out;
      insn.length = 1;
      insn.width = 1;
      insn.address = registers[kEdx] & 0xFFFF;
      return insn;
    case 0xE4:  // in al, imm8
    case 0xE6:  // out imm8, al
      if (available < 2) {
        return std::nullopt;
      }
      insn.operation = code[0] == 0xE4 ? Operation::port_in : Operation::port_out;
      insn.length = 2;
      insn.width = 1;
      insn.address = code[1];
      return insn;
    case 0x0F:
      if (available < 2 || (code[1] != 0x31 && code[1] != 0xA2)) {
        return std::nullopt;
      }
      insn.operation = code[1] == 0x31 ? Operation::rdtsc : Operation::cpuid;
      insn.length = 2;
      return insn;
    default:
      break;
  }
  bool operand16 = code[0] == 0x66;
  unsigned prefix = operand16 ? 1 : 0;
  // Opcode and ModRM must both be there, which also covers the later read of the register field.
  if (available < prefix + 2) {
    return std::nullopt;
  }
  uint8_t opcode = code[prefix];
  // 88 and 89 store, 8A and 8B load; the even opcode of each pair moves a byte.
  if (opcode < 0x88 || opcode > 0x8B) {
    return std::nullopt;
  }
  bool byte_move = (opcode & 1) == 0;
  if (byte_move && operand16) {
    return std::nullopt;
  }
  auto operand = memory_operand(code + prefix + 1, available - prefix - 1, registers);
  if (!operand) {
    return std::nullopt;
  }
  // 66 89 47 10 stores AX at EDI + 0x10: width 2, reg 0, and length 1 + 1 + 2 = 4.
  insn.operation = opcode >= 0x8A ? Operation::load : Operation::store;
  insn.width = byte_move ? 1 : operand16 ? 2 : 4;
  insn.reg = (code[prefix + 1] >> 3) & 7;
  insn.address = operand->first;
  insn.length = prefix + 1 + operand->second;
  return insn;
}

// For bytes, 4 to 7 are the high halves of the first four registers: 5 is CH, bits 8 to 15 of ECX.
uint32_t register_operand(const Registers &registers, unsigned reg, unsigned width) {
  if (width == 1) {
    return reg < 4 ? registers[reg] & 0xFF : (registers[reg - 4] >> 8) & 0xFF;
  }
  return width == 2 ? registers[reg] & 0xFFFF : registers[reg];
}

// Narrow writes keep the other bits, as the processor does: 0xAB into AH turns EAX 0x11223344 into
// 0x1122AB44.
void set_register_operand(Registers &registers, unsigned reg, unsigned width, uint32_t value) {
  if (width == 1 && reg < 4) {
    registers[reg] = (registers[reg] & ~0xFFu) | (value & 0xFF);
  } else if (width == 1) {
    registers[reg - 4] = (registers[reg - 4] & ~0xFF00u) | (value & 0xFF) << 8;
  } else if (width == 2) {
    registers[reg] = (registers[reg] & ~0xFFFFu) | (value & 0xFFFF);
  } else {
    registers[reg] = value;
  }
}

}  // namespace hwmsim
