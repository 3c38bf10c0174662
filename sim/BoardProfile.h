// A board profile: the register contents, processor answers and host
// statuses that the simulated platform starts a scenario with.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "SubstituteHost.h"

namespace hwmsim {

inline constexpr std::size_t kWindowBytes = 0x10000;
inline constexpr unsigned kSioGlobalRegisters = 0x30;
inline constexpr uint8_t kHandshakeRequestRegister = 0x29;
// Bit 1 of the handshake request register is the device's ready bit and is
// never stored.
inline constexpr uint8_t kHandshakeStoredMask = 0xFD;

// The "qemu" base: a QEMU machine with no hardware-monitor devices. Port
// reads return 0xFF (or the port's fixed value), port writes are dropped,
// memory outside backed windows reads 0x00 and drops writes, and nothing
// is checked against a device protocol. It stands outside BoardProfile so
// that it is complete, member initialisers included, where std::optional
// asks whether it can be constructed.
struct QemuMachine {
  // The -cpu model; its answer to CPUID leaf 0x15 is cpu.cpuid15.
  std::string cpu = "qemu32";
  // Both windows are plain memory holding mmio and port_window (QEMU:
  // file-backed shared memory); false: they are unassigned.
  bool windows_memory = false;
  // Ports whose reads return a fixed value (QEMU: a debug console with
  // readback); their writes are dropped too.
  std::map<uint16_t, uint8_t> port_reads;
  bool operator==(const QemuMachine &) const = default;
};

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

  // The qemu base's machine; nullopt on the other bases.
  using Qemu = QemuMachine;
  std::optional<Qemu> qemu;

  // Field by field: a field added to the profile takes part without more code.
  bool operator==(const BoardProfile &) const = default;
};

// Every register 0 except handshake register 0x29 = 0x01 (window released)
// and register 0xF3 of logical device 4 = 0x02.
BoardProfile blank_profile();

// A QEMU CPU model the qemu base knows, and what it answers to CPUID leaf
// 0x15: models whose highest basic leaf is below 0x15 answer with the data of
// that highest leaf.
struct QemuCpuModel {
  const char *name;
  std::array<uint32_t, 4> cpuid15;
};
inline constexpr QemuCpuModel kQemuCpuModels[] = {
    // Highest leaf 4: leaf 4, subleaf 0 (level-1 data cache).
    {"qemu32", {0x121, 0x1C0003F, 0x3F, 0x1}},
    {"qemu32,level=0x16", {0, 0, 0, 0}},
};

// The blank board's CPU and host, nothing else of it, on a QEMU machine with
// the qemu32 model and unassigned windows.
BoardProfile qemu_profile();

}  // namespace hwmsim
