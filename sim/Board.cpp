// The device models and protocol checks of the simulated board.
#include "Board.h"

#include <string>

#include "Format.h"

namespace hwmsim {

namespace {

Board *gActiveBoard = nullptr;

constexpr uint8_t kSioEntryKey[4] = {0x87, 0x01, 0x55, 0x55};
constexpr uint8_t kSioLdnSelect = 0x07;
constexpr uint8_t kSioConfigControl = 0x02;
constexpr uint8_t kSioLeaveConfigBit = 0x02;
constexpr uint8_t kArbitrationLdn = 4;
constexpr uint8_t kArbitrationRegister = 0xF3;
constexpr uint8_t kHandshakeReadyBit = 0x02;
constexpr uint8_t kHandshakeRequestBit = 0x01;

const char *width_name(int bytes) { return bytes == 1 ? "8" : bytes == 2 ? "16" : "32"; }

}  // namespace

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
}

Board *Board::active() { return gActiveBoard; }

Board::Activation::Activation(Board &board) {
  if (gActiveBoard != nullptr) {
    throw std::logic_error("another board is already active");
  }
  gActiveBoard = &board;
  board.end_wait();
}

Board::Activation::~Activation() { gActiveBoard = nullptr; }

void Board::access(std::string line) { trace_.lines.push_back(std::move(line)); }

void Board::violation(const char *kind, const std::string &where) {
  trace_.violations.push_back(std::string(kind) + " " + where);
}

uint8_t Board::in8(uint16_t port) {
  end_wait();
  uint8_t value = port_read(port);
  access("in8 " + hex(port, 4) + " " + hex(value, 2));
  return value;
}

void Board::out8(uint16_t port, uint8_t value) {
  end_wait();
  access("out8 " + hex(port, 4) + " " + hex(value, 2));
  port_write(port, value);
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
      return sio_config_ ? sio_selected_ : 0xFF;
    case kSioDataPort:
      if (!sio_config_) {
        violation("sio-not-in-config", hex(port, 4));
        return 0xFF;
      }
      return sio_register(sio_selected_);
    default:
      violation("unmapped-port", hex(port, 4));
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
      sio_index_write(value);
      return;
    case kSioDataPort:
      if (!sio_config_) {
        violation("sio-not-in-config", hex(port, 4));
        return;
      }
      sio_register_write(sio_selected_, value);
      return;
    default:
      violation("unmapped-port", hex(port, 4));
      return;
  }
}

// The request register reads ready once the request bit is clear and the
// device has seen enough polls; a ready read grants the window.
uint8_t Board::handshake_read() {
  uint8_t stored = state_.handshake.registers[kHandshakeRequestRegister];
  const std::optional<uint32_t> &k = state_.handshake.ready_after_polls;
  bool ready = (stored & kHandshakeRequestBit) == 0 && k.has_value() && polls_ >= *k;
  if (ready) {
    granted_ = true;
  }
  polls_++;
  return ready ? stored | kHandshakeReadyBit : stored;
}

void Board::sio_index_write(uint8_t value) {
  if (sio_config_) {
    sio_selected_ = value;
    return;
  }
  if (value == kSioEntryKey[key_match_]) {
    key_match_++;
  } else {
    key_match_ = value == kSioEntryKey[0] ? 1 : 0;
  }
  if (key_match_ == sizeof kSioEntryKey) {
    sio_config_ = true;
    key_match_ = 0;
  }
}

uint8_t &Board::sio_cell(uint8_t reg, uint8_t ldn) {
  return reg < kSioGlobalRegisters ? state_.sio.global[reg] : state_.sio.ldn[ldn][reg];
}

uint8_t Board::sio_register(uint8_t reg) const {
  return reg < kSioGlobalRegisters ? state_.sio.global[reg]
                                   : state_.sio.ldn[state_.sio.global[kSioLdnSelect]][reg];
}

void Board::sio_register_write(uint8_t reg, uint8_t value) {
  if (reg == kSioConfigControl && (value & kSioLeaveConfigBit) != 0) {
    sio_config_ = false;
    key_match_ = 0;
    return;
  }
  sio_cell(reg, state_.sio.global[kSioLdnSelect]) = value;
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
      violation("window-not-held", hex(address, 8));
    } else if (!granted_) {
      violation("window-not-granted", hex(address, 8));
    }
  } else if (address - kPortWindow >= kWindowBytes) {
    violation("unmapped", hex(address, 8));
  }
}

uint32_t Board::load(uint32_t address, int bytes) {
  end_wait();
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
  access(std::string("rd") + width_name(bytes) + " " + hex(address, 8) + " " +
         hex(value, 2 * bytes));
  return value;
}

void Board::store(uint32_t address, int bytes, uint32_t value) {
  end_wait();
  check_memory(address);
  access(std::string("wr") + width_name(bytes) + " " + hex(address, 8) + " " +
         hex(value, 2 * bytes));
  for (int i = 0; i < bytes; i++) {
    uint64_t byte_address = uint64_t{address} + i;
    uint8_t byte = static_cast<uint8_t>(value >> (8 * i));
    if (windows_present() && byte_address - kMmioWindow < kWindowBytes) {
      state_.mmio[byte_address - kMmioWindow] = byte;
    } else if (windows_present() && byte_address - kPortWindow < kWindowBytes) {
      state_.port_window[byte_address - kPortWindow] = byte;
    }
  }
}

void Board::cpuid(uint32_t leaf, uint32_t out[4]) {
  end_wait();
  for (int i = 0; i < 4; i++) {
    out[i] = leaf == 0x15 ? state_.cpu.cpuid15[i] : 0;
  }
  access("cpuid " + hex(leaf, 8) + " " + hex(out[0], 8) + " " + hex(out[1], 8) + " " +
         hex(out[2], 8) + " " + hex(out[3], 8));
}

uint64_t Board::rdtsc() {
  if (++wait_reads_ > kMaxWaitReads) {
    if (abort_point_ != nullptr) {
      siglongjmp(*abort_point_, 1);
    }
    throw RunawayWait("a wait read the TSC " + std::to_string(kMaxWaitReads) +
                      " times without ending");
  }
  uint64_t value = state_.cpu.tsc_start + tsc_reads_ * state_.cpu.tsc_step;
  tsc_reads_++;
  access("rdtsc " + hex(value, 16));
  return value;
}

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
      if (reg >= 256) {
        throw std::out_of_range("Super I/O register out of range");
      }
      sio_cell(static_cast<uint8_t>(reg), ldn) = value;
      return;
  }
  throw std::logic_error("unknown register space");
}

}  // namespace hwmsim
