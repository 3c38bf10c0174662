// The instruction backend on the flat board, and its start contents.
#include "FlatBoard.h"

#include "hw/HwmBackend.h"
#include "hw/HwmPrimitives.h"
#include "hw/HwmSuperIo.h"
#include "mmio_family/HwmMmioFamily.h"
#include "port_family/HwmPortFamily.h"

namespace hwmbench {

namespace {

// CPUID leaf 0x15 as on the blank board: 2,256,000,000 Hz, so a 20 us poll
// wait is 45,120 ticks, three TSC steps.
constexpr UINT32 kCpuid15[4] = {2, 188, 0, 0};
// The clock moves by this much per TSC read and at no other time, so a wait ends after a fixed
// number of reads: two steps make 32,768 ticks, short of 45,120, and the third makes 49,152.
constexpr uint64_t kTscStep = 16384;

FlatBoard gBoard;

// Registers below 0x30 are common to the whole chip; from 0x30 up the byte comes from the bank
// whose number the select register holds now. There are 256 banks of 256 bytes, so no selector or
// register byte can index out of range. The reference serves reads and writes alike.
uint8_t &sio_register(uint8_t reg) {
  return reg < gBoard.sio_global.size()
             ? gBoard.sio_global[reg]
             : gBoard.sio_ldn[gBoard.sio_global[HWM_SIO_LDN_SELECT]][reg];
}

uint8_t *memory_byte(uint32_t address) {
  // The subtraction is unsigned: an address below the base wraps to a huge offset, so this one
  // comparison checks both ends of the window.
  if (address - HWM_MMIO_WINDOW_BASE < gBoard.mmio.size()) {
    return &gBoard.mmio[address - HWM_MMIO_WINDOW_BASE];
  }
  if (address - HWM_PORT_WINDOW_BASE < gBoard.port_window.size()) {
    return &gBoard.port_window[address - HWM_PORT_WINDOW_BASE];
  }
  return nullptr;
}

// Counts one access whatever its width, then builds the value with the lowest address in the low
// byte: bytes 0x34, 0x12 load as 0x1234. Each byte is looked up by itself, and one that lies in
// neither window reads as 0xFF.
uint32_t load(uint32_t address, int bytes) {
  gBoard.counts.memory++;
  uint32_t value = 0;
  for (int i = 0; i < bytes; i++) {
    uint8_t *byte = memory_byte(address + i);
    value |= uint32_t{byte != nullptr ? *byte : uint8_t{0xFF}} << (8 * i);
  }
  return value;
}

// The mirror of load: bytes outside both windows are dropped, but the access still counts.
void store(uint32_t address, int bytes, uint32_t value) {
  gBoard.counts.memory++;
  for (int i = 0; i < bytes; i++) {
    if (uint8_t *byte = memory_byte(address + i)) {
      *byte = static_cast<uint8_t>(value >> (8 * i));
    }
  }
}

}  // namespace

FlatBoard &flat_board() { return gBoard; }

void reset_flat_board() {
  // The assignment also zeroes the index latches, the clock and the counts, so it has to come
  // before the start contents below.
  gBoard = FlatBoard{};
  // A set request bit is the released state. The provider has to clear it before HwmIoIn8 reports
  // the window ready.
  gBoard.handshake[HWM_HANDSHAKE_REGISTER] = HWM_HANDSHAKE_REQUEST;
  gBoard.sio_ldn[4][0xF3] = 0x02;
  // Family 4: voltages, temperatures and fan counts of the channels in use.
  const uint8_t monitor[][2] = {{0x0D, 0x33}, {0x0E, 0xC2}, {0x0F, 0xEE}, {0x18, 0x02},
                                {0x19, 0x01}, {0x1A, 0x02}, {0x21, 0x5F}, {0x22, 0xA4},
                                {0x24, 0xE3}, {0x25, 0x6D}, {0x29, 0x26}, {0x2A, 0x2D},
                                {0x2B, 0x34}};
  for (const auto &[index, value] : monitor) {
    gBoard.monitor[index] = value;
  }
  gBoard.port_window[0x0C10] = 0x40;
  gBoard.port_window[0x0C12] = 0x41;
  // Family 7: voltages and their low bits, temperatures, fan counts.
  const uint16_t mmio[][2] = {
      {0x020, 0x8C}, {0x021, 0x6A}, {0x022, 0x5D}, {0x023, 0xC8}, {0x024, 0x71},
      {0x025, 0x66}, {0x026, 0x92}, {0x22D, 0xE4}, {0x22E, 0x1B}, {0x029, 0x28},
      {0x02A, 0x2F}, {0x02B, 0x1E}, {0x02C, 0x33}, {0x02D, 0x24}, {0x02E, 0x3A},
      {0x018, 0x03}, {0x00D, 0x10}, {0x019, 0x02}, {0x00E, 0x80}, {0x01A, 0x01},
      {0x00F, 0xF0}, {0x081, 0x04}, {0x080, 0x00}, {0x083, 0x02}, {0x082, 0x40}};
  for (const auto &[offset, value] : mmio) {
    gBoard.mmio[offset] = static_cast<uint8_t>(value);
  }
}

}  // namespace hwmbench

using hwmbench::gBoard;

UINT8 HwmIoIn8(UINT16 Port) {
  gBoard.counts.port++;
  switch (Port) {
    case HWM_PORT_INDEX:
      return gBoard.monitor_index;
    case HWM_PORT_DATA:
      return gBoard.monitor[gBoard.monitor_index];
    case HWM_HANDSHAKE_INDEX:
      return gBoard.handshake_index;
    case HWM_HANDSHAKE_DATA: {
      uint8_t stored = gBoard.handshake[gBoard.handshake_index];
      // Readiness is worked out at the read and not stored, so the first poll after the request
      // bit is cleared already sees it.
      bool ready =
          gBoard.handshake_index == HWM_HANDSHAKE_REGISTER && (stored & HWM_HANDSHAKE_REQUEST) == 0;
      return ready ? stored | HWM_HANDSHAKE_READY : stored;
    }
    case HWM_SIO_INDEX_PORT:
      return gBoard.sio_index;
    case HWM_SIO_DATA_PORT:
      return hwmbench::sio_register(gBoard.sio_index);
    default:
      return 0xFF;
  }
}

VOID HwmIoOut8(UINT16 Port, UINT8 Value) {
  gBoard.counts.port++;
  switch (Port) {
    case HWM_PORT_INDEX:
      gBoard.monitor_index = Value;
      break;
    case HWM_PORT_DATA:
      gBoard.monitor[gBoard.monitor_index] = Value;
      break;
    case HWM_HANDSHAKE_INDEX:
      gBoard.handshake_index = Value;
      break;
    case HWM_HANDSHAKE_DATA:
      // The ready bit is stripped from what is written, so a value read with that bit set and
      // written back does not leave it in the register.
      gBoard.handshake[gBoard.handshake_index] = Value & ~HWM_HANDSHAKE_READY;
      break;
    case HWM_SIO_INDEX_PORT:
      gBoard.sio_index = Value;
      break;
    case HWM_SIO_DATA_PORT:
      hwmbench::sio_register(gBoard.sio_index) = Value;
      break;
    default:
      break;
  }
}

UINT8 HwmMemLoad8(UINT32 Address) { return static_cast<UINT8>(hwmbench::load(Address, 1)); }
UINT16 HwmMemLoad16(UINT32 Address) { return static_cast<UINT16>(hwmbench::load(Address, 2)); }
UINT32 HwmMemLoad32(UINT32 Address) { return hwmbench::load(Address, 4); }
VOID HwmMemStore8(UINT32 Address, UINT8 Value) { hwmbench::store(Address, 1, Value); }
VOID HwmMemStore16(UINT32 Address, UINT16 Value) { hwmbench::store(Address, 2, Value); }
VOID HwmMemStore32(UINT32 Address, UINT32 Value) { hwmbench::store(Address, 4, Value); }

VOID HwmCpuid(UINT32 Leaf, HWM_CPUID_REGISTERS *Registers) {
  bool tsc_leaf = Leaf == 0x15;
  Registers->Eax = tsc_leaf ? hwmbench::kCpuid15[0] : 0;
  Registers->Ebx = tsc_leaf ? hwmbench::kCpuid15[1] : 0;
  Registers->Ecx = tsc_leaf ? hwmbench::kCpuid15[2] : 0;
  Registers->Edx = tsc_leaf ? hwmbench::kCpuid15[3] : 0;
}

UINT64 HwmReadTsc(VOID) {
  gBoard.counts.tsc++;
  // Returns the time before the step: the first read after a reset gives 0, the second 16,384.
  uint64_t now = gBoard.tsc;
  gBoard.tsc += hwmbench::kTscStep;
  return now;
}

VOID HwmCpuPause(VOID) {}
