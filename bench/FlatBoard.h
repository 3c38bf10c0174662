// A minimal board for measuring the provider itself: plain register arrays
// behind the instruction backend, no trace and no checks, a window that is
// ready at the first poll, and a count of every access by kind. Costs
// measured on it are the provider's own plus a few loads and stores per
// access; on real hardware each port access adds about a microsecond.
#pragma once

#include <array>
#include <cstdint>

namespace hwmbench {

struct AccessCounts {
  uint64_t port = 0;
  uint64_t memory = 0;
  uint64_t tsc = 0;
};

struct FlatBoard {
  std::array<uint8_t, 256> monitor{};
  std::array<uint8_t, 256> handshake{};
  std::array<uint8_t, 0x30> sio_global{};
  std::array<std::array<uint8_t, 256>, 256> sio_ldn{};
  std::array<uint8_t, 0x10000> port_window{};
  std::array<uint8_t, 0x10000> mmio{};
  uint8_t monitor_index = 0;
  uint8_t handshake_index = 0;
  uint8_t sio_index = 0;
  uint64_t tsc = 0;
  AccessCounts counts;
};

// The board the backend reaches.
FlatBoard &flat_board();

// Registers with plausible readings on every catalogue sensor, the window
// released, access counts 0.
void reset_flat_board();

}  // namespace hwmbench
