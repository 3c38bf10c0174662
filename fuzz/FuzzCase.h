// A fuzz case of the platform fuzzer: a board within the profile rules and a
// sequence of host steps, decoded from any byte string, and the encoding
// that turns a board and steps back into such bytes (for seeds).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "BoardProfile.h"
#include "Platform.h"

namespace hwmfuzz {

enum class Op : uint8_t {
  load,
  init,
  read,
  write,
  call,
  poke_board,
  fill_board,
  poke_context,
  // A read, and for a fan-control block the write of that block back.
  round_trip,
  // A read or write of the id served from a one-entry catalogue built from
  // the input (any family, kind, channel, match mode, detectors), on a
  // context of its own.
  custom_request,
};
inline constexpr unsigned kOpCount = 10;

// A variant of a custom_request's catalogue entry.
struct VariantForm {
  uint8_t channel = 0;
  uint8_t family = 0;
  uint8_t kind = 0;
  uint8_t match_mode = 0;
  uint16_t threshold = 0;
};
// A detector of a custom_request's entry: bit 7 set refuses; otherwise the
// low bits pick its conversion (identity, ScaleBy11, ScaleBy3,
// ScaleRatio16490, ScaleRatio9000, ScaleRatio2500).
inline constexpr uint8_t kDetectorRefuses = 0x80;
inline constexpr unsigned kConversionCount = 6;
inline constexpr std::size_t kMaxDetectors = 2;
inline constexpr std::size_t kMaxVariants = 3;

struct Step {
  Op op = Op::load;
  unsigned slot = 0;
  int32_t id = 0;
  uint64_t value = 0;
  uint32_t scale = 0;
  hwmsim::Board::Space space = hwmsim::Board::Space::port_monitor;
  uint32_t reg = 0;
  uint8_t ldn = 0;
  // fill_board: consecutive registers from `reg` on, wrapping in the space.
  std::vector<uint8_t> bytes;
  hwmsim::ContextField field = hwmsim::ContextField::variant_key;
  // custom_request
  bool writes = false;
  std::vector<uint8_t> detectors;
  std::vector<VariantForm> variants;
  uint32_t variant_key = 0;
};

struct Case {
  hwmsim::BoardProfile board;
  std::vector<Step> steps;
};

// Steps that call the provider (load, init, read, write, call, round_trip)
// beyond this are not decoded, so every case runs in bounded time.
inline constexpr std::size_t kMaxProviderSteps = 128;
inline constexpr std::size_t kMaxFillBytes = 64;
// A wait of the window handshake reads the TSC at most this often: the
// decoder raises `tsc_step` (or drops the TSC ratio) to keep 1200 polls cheap.
inline constexpr uint64_t kMaxReadsPerWait = 4;

Case decode(const uint8_t *data, std::size_t size);

// The bytes that decode to `board` and `steps`: the board as pokes onto the
// blank or the default board, whichever needs fewer. Its TSC settings come
// back unchanged when they keep within the wait bound.
std::vector<uint8_t> encode(const hwmsim::BoardProfile &board, const std::vector<Step> &steps);

// Ticks of one 20-microsecond poll wait on this processor setting.
uint64_t poll_wait_ticks(const std::array<uint32_t, 4> &cpuid15);

}  // namespace hwmfuzz
