// The simulated board: the device models behind the ports and memory windows,
// CPUID leaf 0x15 and the virtual TSC, and the protocol checks; or, on the
// qemu base, the open bus of a QEMU machine without those devices. Every access
// appends its record, with any violation it commits, to one Trace.
#pragma once

#include <setjmp.h>
#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "BoardProfile.h"
#include "SuperIoProtocol.h"
#include "Trace.h"

namespace hwmsim {

// A run stopped because it would not end: a wait read the TSC more often
// than kMaxWaitReads, or a step made more than kMaxStepAccesses accesses.
class RunawayWait : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Board {
 public:
  // TSC reads one wait may make; the next one stops the step.
  static constexpr uint64_t kMaxWaitReads = 1'000'000;
  // Traced accesses one step may make, TSC reads included; the next one
  // stops the step.
  static constexpr std::size_t kMaxStepAccesses = 10'000'000;

  // The ports, window bases and device registers of the models (these, the
  // register constants in Board.cpp and the Super I/O protocol's in
  // SuperIoProtocol.h) are written out here on purpose,
  // not taken from the provider's headers: the board is the independent
  // check of the provider's addresses, so a wrong name there shows up as a
  // wrong access here. The tests and tools take the provider's names.
  static constexpr uint16_t kSioIndexPort = 0x2E;
  static constexpr uint16_t kSioDataPort = 0x2F;
  static constexpr uint16_t kMonitorIndexPort = 0xB15;
  static constexpr uint16_t kMonitorDataPort = 0xB16;
  static constexpr uint16_t kHandshakeIndexPort = 0xB18;
  static constexpr uint16_t kHandshakeDataPort = 0xB19;
  static constexpr uint32_t kMmioWindow = 0xFC000000u;
  static constexpr uint32_t kPortWindow = 0xFC010000u;

  enum class Space { port_monitor, port_window, mmio, handshake, sio };

  // A window byte that a store of this step changed, and what it held
  // before the step first wrote it.
  struct WindowWrite {
    Space space;
    uint16_t offset;
    uint8_t before;
  };

  Board(const BoardProfile &profile, Trace &trace);
  Board(const Board &) = delete;
  Board &operator=(const Board &) = delete;

  // Traced accesses, as the instructions make them.
  uint8_t in8(uint16_t port);
  void out8(uint16_t port, uint8_t value);
  uint32_t load(uint32_t address, int bytes);
  void store(uint32_t address, int bytes, uint32_t value);
  void cpuid(uint32_t leaf, uint32_t out[4]);
  uint64_t rdtsc();
  void pause() {}

  // One register, untraced and without device side effects. `ldn` counts for
  // Super I/O registers 0x30 and up only.
  uint8_t peek(Space space, uint32_t reg, uint8_t ldn = 0) const;
  void poke(Space space, uint32_t reg, uint8_t value, uint8_t ldn = 0);

  // Every window byte stored to since the board was last made active (one
  // step), each once, in the order first written: what a step changed can
  // be checked without copying the windows.
  const std::vector<WindowWrite> &window_writes() const { return window_writes_; }

  // A runaway wait or step jumps here (value 1) when set, and throws
  // RunawayWait when not; stop_reason() then says what ran away.
  void set_abort_point(sigjmp_buf *point) { abort_point_ = point; }
  sigjmp_buf *abort_point() const { return abort_point_; }
  const std::string &stop_reason() const { return stop_reason_; }
  // The next TSC read starts a new wait.
  void end_wait() { wait_reads_ = 0; }

  // The board that the simulated instructions reach, or nullptr.
  static Board *active();

  // Makes a board the active one for its lifetime; one at a time.
  class Activation {
   public:
    explicit Activation(Board &board);
    ~Activation();
    Activation(const Activation &) = delete;
    Activation &operator=(const Activation &) = delete;
  };

 private:
  uint8_t port_read(uint16_t port);
  void port_write(uint16_t port, uint8_t value);
  uint8_t handshake_read();
  uint8_t sio_register(uint8_t reg) const;
  uint8_t &sio_cell(uint8_t reg, uint8_t ldn);
  bool window_held() const;
  // Whether the two windows hold bytes: always on the modelled boards, on the
  // qemu base when they are backed by memory.
  bool windows_present() const { return !state_.qemu || state_.qemu->windows_memory; }
  void check_memory(uint32_t address);
  void store_byte(Space space, std::array<uint8_t, kWindowBytes> &window, uint32_t offset,
                  uint8_t byte);
  void clear_window_writes();
  void violation(Violation kind);
  // Stops the step before an access beyond the step's bound.
  void admit();
  void record(AccessKind kind, int width, uint32_t where, uint64_t value);
  // Leaves the step for stop_reason_.
  [[noreturn]] void stop();

  BoardProfile state_;
  Trace &trace_;
  sigjmp_buf *abort_point_ = nullptr;
  std::string stop_reason_;
  Violation pending_violation_ = Violation::none;
  std::vector<WindowWrite> window_writes_;
  // Whether a byte is in window_writes_: the port window, then the mmio one.
  std::bitset<2 * kWindowBytes> written_;

  uint8_t monitor_index_ = 0;
  uint8_t handshake_index_ = 0;
  uint64_t polls_ = 0;
  bool granted_ = false;
  SioProtocol sio_;
  uint64_t wait_reads_ = 0;
};

}  // namespace hwmsim
