// Decoding the instructions of the image that trap: byte port input and
// output, the 1-, 2- and 4-byte moves between a register and memory, RDTSC
// and CPUID. Anything else is left undecoded, for the trap handler to report.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace hwmsim {

// The general registers in their encoding order: EAX, ECX, EDX, EBX, ESP,
// EBP, ESI, EDI.
using Registers = std::array<uint32_t, 8>;

enum class Operation { port_in, port_out, load, store, rdtsc, cpuid };

struct TrappedInstruction {
  Operation operation = Operation::rdtsc;
  // Bytes of the instruction.
  unsigned length = 0;
  // Width of the access in bytes: 1 for port I/O, 1, 2 or 4 for moves.
  unsigned width = 0;
  // The register operand of a move (for width 1: AL, CL, DL, BL, AH, CH, DH,
  // BH); port I/O always goes through AL.
  unsigned reg = 0;
  // The effective address of a move, or the port of an input or output.
  uint32_t address = 0;
};

// Decodes the `available` bytes at `code` with the registers at the fault;
// nullopt for an instruction that is not one of the above.
std::optional<TrappedInstruction> decode_trapped(const uint8_t *code, size_t available,
                                                 const Registers &registers);

// A register operand of `width` bytes, as read or written by a move.
uint32_t register_operand(const Registers &registers, unsigned reg, unsigned width);
void set_register_operand(Registers &registers, unsigned reg, unsigned width, uint32_t value);

}  // namespace hwmsim
