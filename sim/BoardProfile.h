// A board profile: the register contents, processor answers and host
// statuses that the simulated platform starts a scenario with.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "SubstituteHost.h"

namespace hwmsim {

inline constexpr std::size_t kWindowBytes = 0x10000;
inline constexpr unsigned kSioGlobalRegisters = 0x30;
inline constexpr uint8_t kHandshakeRequestRegister = 0x29;
// Bit 1 of the handshake request register is the device's ready bit and is
// never stored.
inline constexpr uint8_t kHandshakeStoredMask = 0xFD;

struct BoardProfile {
  std::array<uint8_t, 256> port_monitor{};
  std::array<uint8_t, kWindowBytes> port_window{};
  std::array<uint8_t, kWindowBytes> mmio{};

  struct Handshake {
    std::array<uint8_t, 256> registers{};
    // Polls of register 0x29 that read not-ready after a request; nullopt:
    // the window is never ready.
    std::optional<uint32_t> ready_after_polls = 0;
    bool operator==(const Handshake &) const = default;
  } handshake;

  struct SuperIo {
    std::array<uint8_t, kSioGlobalRegisters> global{};
    // ldn[n][r] is register r (0x30 to 0xFF) of logical device n; entries
    // below 0x30 are not used.
    std::array<std::array<uint8_t, 256>, 256> ldn{};
    bool operator==(const SuperIo &) const = default;
  } sio;

  struct Cpu {
    std::array<uint32_t, 4> cpuid15{2, 188, 0, 0};
    uint64_t tsc_start = 0;
    uint64_t tsc_step = 16384;
    bool operator==(const Cpu &) const = default;
  } cpu;

  HostStatuses host;

  // Field by field: a field added to the profile takes part without more code.
  bool operator==(const BoardProfile &) const = default;
};

// Every register 0 except handshake register 0x29 = 0x01 (window released)
// and register 0xF3 of logical device 4 = 0x02.
BoardProfile blank_profile();

}  // namespace hwmsim
