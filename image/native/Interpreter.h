// The instructions the trap handler runs itself after a trapped one, so
// that a wait made of a few instructions around each trapped access (the
// image's TSC wait: call, rdtsc, ret, cmp, mov, sbb, jb, pause, jmp) costs
// one signal rather than one for every access. The subset: the register
// and immediate forms of mov, add, adc, sub, sbb, cmp, and, or, xor, test,
// inc and dec on 8-, 16- and 32-bit registers; jcc and jmp (rel8, rel32);
// call rel32 and ret; push and pop of a 32-bit register or an immediate;
// pause and nop. Each leaves the registers, EIP and the arithmetic flags
// (CF, PF, AF, ZF, SF, OF) as the processor does and no other flag changed.
// An instruction runs here only when all its bytes lie in the code ranges
// and each stack access in the stack range; otherwise nothing changes and
// the processor runs it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "Instruction.h"
#include "MappedImage.h"

namespace hwmsim {

// The flags the subset computes.
inline constexpr uint32_t kArithmeticFlags = 0x8D5;

struct ProcessorState {
  Registers registers{};
  uint32_t eip = 0;
  uint32_t eflags = 0;
};

// Where the interpreter may fetch instructions, and where push, pop, call
// and ret may read and write.
struct InterpreterBounds {
  std::span<const AddressRange> code;
  AddressRange stack;
};

// The bytes from `address` to the end of the code range that holds it;
// empty when no range does.
std::span<const uint8_t> code_bytes(const InterpreterBounds &bounds, uint32_t address);

// Runs the instruction at state.eip and returns true if it belongs to the
// subset and lies within `bounds`; otherwise returns false with `state`
// and memory unchanged.
bool interpret(ProcessorState &state, const InterpreterBounds &bounds);

}  // namespace hwmsim
