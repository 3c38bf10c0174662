// The decoder of trapped instructions: every form the handler emulates, with
// its length, width, register and address, and the forms it must leave
// undecoded rather than guess.
#include <gtest/gtest.h>

#include <vector>

#include "Instruction.h"

namespace {

using hwmsim::Operation;
using hwmsim::Registers;

// EAX, ECX, EDX, EBX, ESP, EBP, ESI, EDI
const Registers kRegisters = {0x11223344, 0xFC000010, 0x00000B16, 0xFC010000,
                              0x00100000, 0xFC000100, 0x00000004, 0x00000008};

struct Decoded {
  std::vector<uint8_t> bytes;
  Operation operation;
  unsigned length;
  unsigned width;
  unsigned reg;
  uint32_t address;
};

TEST(Instruction, DecodesTheTrappedForms) {
  const std::vector<Decoded> cases = {
      {{0xEC}, Operation::port_in, 1, 1, 0, 0x0B16},
      {{0xEE}, Operation::port_out, 1, 1, 0, 0x0B16},
      {{0xE4, 0x2E}, Operation::port_in, 2, 1, 0, 0x2E},
      {{0xE6, 0x2F}, Operation::port_out, 2, 1, 0, 0x2F},
      {{0x0F, 0x31}, Operation::rdtsc, 2, 0, 0, 0},
      {{0x0F, 0xA2}, Operation::cpuid, 2, 0, 0, 0},
      // mov al, [eax]; mov al, [ecx]; mov bh, [ecx]
      {{0x8A, 0x00}, Operation::load, 2, 1, 0, 0x11223344},
      {{0x8A, 0x01}, Operation::load, 2, 1, 0, 0xFC000010},
      {{0x8A, 0x39}, Operation::load, 2, 1, 7, 0xFC000010},
      // mov ax, [ebx]; mov eax, [ecx]; mov edx, [ebp + 0]
      {{0x66, 0x8B, 0x03}, Operation::load, 3, 2, 0, 0xFC010000},
      {{0x8B, 0x01}, Operation::load, 2, 4, 0, 0xFC000010},
      {{0x8B, 0x55, 0x00}, Operation::load, 3, 4, 2, 0xFC000100},
      // mov [ecx], al; mov [ecx], ax; mov [ecx], eax
      {{0x88, 0x01}, Operation::store, 2, 1, 0, 0xFC000010},
      {{0x66, 0x89, 0x01}, Operation::store, 3, 2, 0, 0xFC000010},
      {{0x89, 0x01}, Operation::store, 2, 4, 0, 0xFC000010},
      // disp8 (negative), disp32, SIB with scaled index, SIB without base, absolute
      {{0x8A, 0x41, 0xF0}, Operation::load, 3, 1, 0, 0xFC000000},
      {{0x89, 0x83, 0x34, 0x12, 0x00, 0x00}, Operation::store, 6, 4, 0, 0xFC011234},
      {{0x8A, 0x04, 0xB3}, Operation::load, 3, 1, 0, 0xFC010010},
      {{0x8B, 0x04, 0x75, 0x00, 0x00, 0x01, 0xFC}, Operation::load, 7, 4, 0, 0xFC010008},
      {{0x88, 0x05, 0x20, 0x00, 0x00, 0xFC}, Operation::store, 6, 1, 0, 0xFC000020},
      // [esp] goes through a SIB byte with no index
      {{0x8B, 0x04, 0x24}, Operation::load, 3, 4, 0, 0x00100000},
  };
  for (const Decoded &c : cases) {
    auto insn = hwmsim::decode_trapped(c.bytes.data(), c.bytes.size(), kRegisters);
    ASSERT_TRUE(insn.has_value()) << "case of " << c.bytes.size() << " bytes, first "
                                  << int{c.bytes[0]};
    EXPECT_EQ(insn->operation, c.operation);
    EXPECT_EQ(insn->length, c.length);
    EXPECT_EQ(insn->width, c.width);
    EXPECT_EQ(insn->reg, c.reg);
    EXPECT_EQ(insn->address, c.address);
  }
}

TEST(Instruction, LeavesOtherFormsUndecoded) {
  const std::vector<std::vector<uint8_t>> cases = {
      {0xED},                    // in eax, dx
      {0xEF},                    // out dx, eax
      {0x6C},                    // insb
      {0x0F, 0xB6, 0x01},        // movzx eax, byte [ecx]
      {0xC6, 0x01, 0x00},        // mov byte [ecx], 0
      {0x8B, 0xC1},              // mov eax, ecx: no memory operand
      {0x66, 0x88, 0x01},        // an operand-size prefix on a byte move
      {0x8B},                    // cut before ModRM
      {0x8B, 0x41},              // cut before disp8
      {0x8B, 0x04},              // cut before SIB
      {0x89, 0x05, 0x00, 0x00},  // cut inside disp32
      {0xE4},                    // cut before the port
      {0x0F, 0x0B},              // ud2
  };
  for (const auto &bytes : cases) {
    EXPECT_FALSE(hwmsim::decode_trapped(bytes.data(), bytes.size(), kRegisters).has_value())
        << "first byte " << int{bytes[0]} << ", " << bytes.size() << " bytes";
  }
}

TEST(Instruction, RegisterOperandsTouchOnlyTheirBytes) {
  Registers registers = kRegisters;
  hwmsim::set_register_operand(registers, 0, 1, 0xAB);    // AL
  hwmsim::set_register_operand(registers, 5, 1, 0xCD);    // CH
  hwmsim::set_register_operand(registers, 2, 2, 0xBEEF);  // DX
  hwmsim::set_register_operand(registers, 3, 4, 0x01020304);
  EXPECT_EQ(registers[0], 0x112233ABu);
  EXPECT_EQ(registers[1], 0xFC00CD10u);
  EXPECT_EQ(registers[2], 0x0000BEEFu);
  EXPECT_EQ(registers[3], 0x01020304u);
  EXPECT_EQ(hwmsim::register_operand(registers, 4, 1), 0x33u);  // AH
  EXPECT_EQ(hwmsim::register_operand(registers, 7, 1), 0x03u);  // BH
  EXPECT_EQ(hwmsim::register_operand(registers, 1, 2), 0xCD10u);
  EXPECT_EQ(hwmsim::register_operand(registers, 6, 4), 0x00000004u);
}

}  // namespace
