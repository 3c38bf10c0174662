// The device models and protocol checks of the simulated board.
#include "Board.h"

#include <algorithm>
#include <string>

namespace hwmsim {

namespace {

// Plays the hardware behind port, memory, CPUID and TSC accesses and logs them to a trace. An
// access first passes admit(), which bounds the trace, then acts on the device state and is
// logged. Index ports latch a register number that the matching data port then uses, so the order
// of port writes matters. An access to the window at kMmioWindow is logged without a violation
// once the arbitration and request bits are clear and a handshake poll has read ready. Activation
// makes one board at a time the active one.
Board *gActiveBoard = nullptr;

constexpr uint8_t kArbitrationLdn = 4;
constexpr uint8_t kArbitrationRegister = 0xF3;
constexpr uint8_t kHandshakeReadyBit = 0x02;
constexpr uint8_t kHandshakeRequestBit = 0x01;

}  // namespace

// Both bits start set, so window_held() stays false until each of them has been cleared.
BoardProfile blank_profile() {
  BoardProfile profile;
  profile.handshake.registers[kHandshakeRequestRegister] = 0x01;
  profile.sio.ldn[kArbitrationLdn][kArbitrationRegister] = 0x02;
  return profile;
}

BoardProfile qemu_profile() {
  BoardProfile profile = blank_profile();
  profile.qemu.emplace();
  profile.cpu.cpuid15 = kQemuCpuModels[0].cpuid15;
  return profile;
}

Board::Board(const BoardProfile &profile, Trace &trace) : state_(profile), trace_(trace) {
  state_.handshake.registers[kHandshakeRequestRegister] &= kHandshakeStoredMask;
  trace_.clock = {state_.cpu.tsc_start, state_.cpu.tsc_step, 0};
  trace_.accesses.reserve(kReservedAccesses);
}

Board *Board::active() { return gActiveBoard; }

// The check throws before the pointer changes. A constructor that throws gets no destructor call,
// so the board already active stays active.
Board::Activation::Activation(Board &board) {
  if (gActiveBoard != nullptr) {
    throw std::logic_error("another board is already active");
  }
  gActiveBoard = &board;
  board.end_wait();
  board.clear_window_writes();
}

Board::Activation::~Activation() { gActiveBoard = nullptr; }

// No object with a destructor may be alive in the caller: the jump skips it.
void Board::stop() {
  // Control does not return to the caller on either path. stop_reason_ must be set beforehand, as
  // the exception carries it.
  if (abort_point_ != nullptr) {
    siglongjmp(*abort_point_, 1);
  }
  throw RunawayWait(stop_reason_);
}

// Runs before the device is touched, so a refused access changes no register and leaves no trace
// entry.
void Board::admit() {
  if (trace_.accesses.size() >= kMaxStepAccesses) {
    // The temporary strings are destroyed when this statement ends, before stop() can jump past
    // them.
    stop_reason_ =
        "the step made " + std::to_string(kMaxStepAccesses) + " traced accesses without ending";
    stop();
  }
  // The buffer grows to the bound and no further.
  if (trace_.accesses.size() == trace_.accesses.capacity()) {
    trace_.accesses.reserve(
        std::min<std::size_t>(2 * trace_.accesses.capacity(), kMaxStepAccesses));
  }
}

// Takes the pending violation and resets it, so a violation marks one access and must be noted
// before this call.
void Board::record(AccessKind kind, int width, uint32_t where, uint64_t value) {
  Access access;
  access.kind = kind;
  access.width = static_cast<uint8_t>(width);
  access.violation = pending_violation_;
  access.where = where;
  access.value = value;
  pending_violation_ = Violation::none;
  trace_.append(access);
}

void Board::violation(Violation kind) { pending_violation_ = kind; }

uint8_t Board::in8(uint16_t port) {
  end_wait();
  admit();
  uint8_t value = port_read(port);
  record(AccessKind::port_in, 1, port, value);
  return value;
}

void Board::out8(uint16_t port, uint8_t value) {
  end_wait();
  admit();
  port_write(port, value);
  record(AccessKind::port_out, 1, port, value);
}

uint8_t Board::port_read(uint16_t port) {
  if (state_.qemu) {
    auto fixed = state_.qemu->port_reads.find(port);
    return fixed == state_.qemu->port_reads.end() ? 0xFF : fixed->second;
  }
  switch (port) {
    case kMonitorIndexPort:
      return monitor_index_;
    case kMonitorDataPort:
      return state_.port_monitor[monitor_index_];
    case kHandshakeIndexPort:
      return handshake_index_;
    case kHandshakeDataPort:
      return handshake_index_ == kHandshakeRequestRegister
                 ? handshake_read()
                 : state_.handshake.registers[handshake_index_];
    case kSioIndexPort:
      return sio_.configuring() ? sio_.selected() : 0xFF;
    case kSioDataPort:
      if (!sio_.configuring()) {
        violation(Violation::sio_not_in_config);
        return 0xFF;
      }
      return sio_register(sio_.selected());
    default:
      violation(Violation::unmapped_port);
      return 0xFF;
  }
}

void Board::port_write(uint16_t port, uint8_t value) {
  if (state_.qemu) {
    return;
  }
  switch (port) {
    case kMonitorIndexPort:
      monitor_index_ = value;
      return;
    case kMonitorDataPort:
      state_.port_monitor[monitor_index_] = value;
      return;
    case kHandshakeIndexPort:
      handshake_index_ = value;
      return;
    case kHandshakeDataPort:
      if (handshake_index_ == kHandshakeRequestRegister) {
        state_.handshake.registers[handshake_index_] = value & kHandshakeStoredMask;
        polls_ = 0;
        granted_ = false;
      } else {
        state_.handshake.registers[handshake_index_] = value;
      }
      return;
    case kSioIndexPort:
      sio_.index_write(value);
      return;
    case kSioDataPort:
      if (!sio_.configuring()) {
        violation(Violation::sio_not_in_config);
        return;
      }
      if (sio_.data_write(value) == SioProtocol::Step::written) {
        sio_cell(sio_.selected(), state_.sio.global[SioProtocol::kLdnSelect]) = value;
      }
      return;
    default:
      violation(Violation::unmapped_port);
      return;
  }
}

// The request register reads ready once the request bit is clear and the
// device has seen enough polls; a ready read grants the window.
uint8_t Board::handshake_read() {
  uint8_t stored = state_.handshake.registers[kHandshakeRequestRegister];
  const std::optional<uint32_t> &k = state_.handshake.ready_after_polls;
  // Without a poll count the device does not become ready. With a count of 2, the reads after a
  // request write see polls_ at 0, 1 and 2, and the third is ready.
  bool ready = (stored & kHandshakeRequestBit) == 0 && k.has_value() && polls_ >= *k;
  if (ready) {
    granted_ = true;
  }
  polls_++;
  return ready ? stored | kHandshakeReadyBit : stored;
}

uint8_t &Board::sio_cell(uint8_t reg, uint8_t ldn) {
  return reg < kSioGlobalRegisters ? state_.sio.global[reg] : state_.sio.ldn[ldn][reg];
}

uint8_t Board::sio_register(uint8_t reg) const {
  return reg < kSioGlobalRegisters
             ? state_.sio.global[reg]
             : state_.sio.ldn[state_.sio.global[SioProtocol::kLdnSelect]][reg];
}

bool Board::window_held() const {
  return (state_.handshake.registers[kHandshakeRequestRegister] & kHandshakeRequestBit) == 0 &&
         (state_.sio.ldn[kArbitrationLdn][kArbitrationRegister] & 0x02) == 0;
}

void Board::check_memory(uint32_t address) {
  if (state_.qemu) {
    return;
  }
  if (address - kMmioWindow < kWindowBytes) {
    if (!window_held()) {
      violation(Violation::window_not_held);
    } else if (!granted_) {
      violation(Violation::window_not_granted);
    }
  } else if (address - kPortWindow >= kWindowBytes) {
    violation(Violation::unmapped);
  }
}

uint32_t Board::load(uint32_t address, int bytes) {
  end_wait();
  admit();
  check_memory(address);
  uint32_t value = 0;
  for (int i = 0; i < bytes; i++) {
    uint64_t byte_address = uint64_t{address} + i;
    // Unassigned memory reads 0x00 on QEMU, 0xFF on the modelled boards.
    uint8_t byte = state_.qemu ? 0x00 : 0xFF;
    if (windows_present() && byte_address - kMmioWindow < kWindowBytes) {
      byte = state_.mmio[byte_address - kMmioWindow];
    } else if (windows_present() && byte_address - kPortWindow < kWindowBytes) {
      byte = state_.port_window[byte_address - kPortWindow];
    }
    value |= uint32_t{byte} << (8 * i);
  }
  record(AccessKind::load, bytes, address, value);
  return value;
}

void Board::store(uint32_t address, int bytes, uint32_t value) {
  end_wait();
  admit();
  check_memory(address);
  record(AccessKind::store, bytes, address, value);
  for (int i = 0; i < bytes; i++) {
    uint64_t byte_address = uint64_t{address} + i;
    uint8_t byte = static_cast<uint8_t>(value >> (8 * i));
    if (windows_present() && byte_address - kMmioWindow < kWindowBytes) {
      store_byte(Space::mmio, state_.mmio, static_cast<uint32_t>(byte_address - kMmioWindow), byte);
    } else if (windows_present() && byte_address - kPortWindow < kWindowBytes) {
      store_byte(Space::port_window, state_.port_window,
                 static_cast<uint32_t>(byte_address - kPortWindow), byte);
    }
  }
}

void Board::store_byte(Space space, std::array<uint8_t, kWindowBytes> &window, uint32_t offset,
                       uint8_t byte) {
  // One flag array serves both windows: port window bytes first, the other window's from
  // kWindowBytes on.
  std::size_t flag = (space == Space::mmio ? kWindowBytes : 0) + offset;
  // Only the first store to a byte is listed, with the content it replaces: 0x10 overwritten by
  // 0x20 and then 0x30 leaves one entry holding 0x10.
  if (!written_[flag]) {
    written_[flag] = true;
    window_writes_.push_back({space, static_cast<uint16_t>(offset), window[offset]});
  }
  window[offset] = byte;
}

// Resets just the flags named in the list, so the list must be emptied last. The window contents
// stay as written.
void Board::clear_window_writes() {
  for (const WindowWrite &write : window_writes_) {
    written_[(write.space == Space::mmio ? kWindowBytes : 0) + write.offset] = false;
  }
  window_writes_.clear();
}

void Board::cpuid(uint32_t leaf, uint32_t out[4]) {
  end_wait();
  admit();
  AccessDetail detail;
  for (int i = 0; i < 4; i++) {
    out[i] = leaf == 0x15 ? state_.cpu.cpuid15[i] : 0;
    detail.registers[i] = out[i];
  }
  Access access;
  access.kind = AccessKind::cpuid;
  access.where = leaf;
  trace_.append(access, detail);
}

uint64_t Board::rdtsc() {
  // Unlike the other accesses, this one does not call end_wait(), so successive reads add up.
  // Exactly kMaxWaitReads of them pass, and the next one stops the step.
  if (++wait_reads_ > kMaxWaitReads) {
    stop_reason_ = "a wait read the TSC " + std::to_string(kMaxWaitReads) + " times without ending";
    stop();
  }
  admit();
  TscClock &clock = trace_.clock;
  // Time moves only by reading: start 1000 and step 10 give 1000, 1010, 1020.
  uint64_t value = clock.start + clock.reads * clock.step;
  record(AccessKind::rdtsc, 0, 0, value);
  clock.reads++;
  return value;
}

// Looks at stored state without a trace entry or a counted poll, so the request register shows no
// computed ready bit. An offset past an array throws through at().
uint8_t Board::peek(Space space, uint32_t reg, uint8_t ldn) const {
  switch (space) {
    case Space::port_monitor:
      return state_.port_monitor.at(reg);
    case Space::port_window:
      return state_.port_window.at(reg);
    case Space::mmio:
      return state_.mmio.at(reg);
    case Space::handshake:
      return state_.handshake.registers.at(reg);
    case Space::sio:
      return reg < kSioGlobalRegisters ? state_.sio.global[reg] : state_.sio.ldn[ldn].at(reg);
  }
  throw std::logic_error("unknown register space");
}

// Changes state behind the device's back: no trace entry, no window write listed, and the poll
// count and grant stay as they are.
void Board::poke(Space space, uint32_t reg, uint8_t value, uint8_t ldn) {
  switch (space) {
    case Space::port_monitor:
      state_.port_monitor.at(reg) = value;
      return;
    case Space::port_window:
      state_.port_window.at(reg) = value;
      return;
    case Space::mmio:
      state_.mmio.at(reg) = value;
      return;
    case Space::handshake:
      state_.handshake.registers.at(reg) =
          reg == kHandshakeRequestRegister ? value & kHandshakeStoredMask : value;
      return;
    case Space::sio:
      // Tested before the cast to 8 bits, which would turn 0x107 into register 0x07.
      if (reg >= 256) {
        throw std::out_of_range("Super I/O register out of range");
      }
      sio_cell(static_cast<uint8_t>(reg), ldn) = value;
      return;
  }
  throw std::logic_error("unknown register space");
}

}  // namespace hwmsim
