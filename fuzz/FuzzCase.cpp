// Decoding fuzz input into a board and host steps, and encoding them back.
//
// Layout, all numbers little-endian, every byte string valid (missing bytes
// read as 0):
//   header: u8 flags (bit 0: default base), u32 x4 cpuid15, u64 tsc_start
//           (bit 63 dropped), u32 tsc_step - 1, u8 ready_after_polls form,
//           u8 x4 host status forms (host_ppi, aux_ppi, host_query,
//           install_ppi)
//   steps:  u8 op, then the op's fields, until the input ends.
#include "FuzzCase.h"

#include <stdexcept>

#include "Profile.h"
#include "hw/HwmPrimitives.h"
#include "mmio_family/HwmMmioRegisters.h"

namespace hwmfuzz {

namespace {

using hwmsim::BoardProfile;
using Space = hwmsim::Board::Space;

// ready_after_polls: bytes below 0xF0 give k 0 to 3 (their low 2 bits), so
// that most acquires end after a few polls; 0xFF is "never"; 0xF0 to 0xFE
// are followed by a u32 whose low 31 bits are k.
constexpr uint8_t kFirstRawPolls = 0xF0;
// Also the largest count the one-byte form can hold, so encode compares against it. This works
// only while the mask is a run of low one bits.
constexpr uint8_t kInlinePollsMask = 0x03;
constexpr uint8_t kNeverReady = 0xFF;

// Host statuses: bytes below 0x80 are EFI_SUCCESS, so that most inputs find
// the host; 0x80 to 0xFE pick a warning or an error; 0xFF is followed by a
// raw IA32 code.
constexpr uint8_t kFirstListedStatus = 0x80;
constexpr uint8_t kRawStatus = 0xFF;
// The position in this table is what the input stores, so reordering or inserting entries changes
// what existing inputs decode to.
constexpr uint32_t kListedStatuses[] = {
    0x00000001,  // WARN(1)
    0x00000004,  // WARN(4)
    0x8000000E,  // EFI_NOT_FOUND
    0x80000003,  // EFI_UNSUPPORTED
    0x80000002,  // EFI_INVALID_PARAMETER
    0x80000007,  // EFI_DEVICE_ERROR
    0x80001234,  // ERROR(4660)
};
constexpr unsigned kListedStatusCount = sizeof kListedStatuses / sizeof kListedStatuses[0];

// Ids: a u16 below 0x8000 is an id 0 to 511 (its low 9 bits); from 0x8000 on
// a raw i32 follows.
constexpr uint16_t kRawId = 0x8000;
// Wider than the catalogue's 0 to 261, so the short form also yields ids outside it.
constexpr uint16_t kInlineIdMask = 0x1FF;

// Register spaces of a poke. The focused forms reach the registers the
// families use with most byte values.
enum PokeSpace : uint8_t {
  // The numeric values are the form bytes that encode_poke writes, and decode_poke reduces its
  // byte modulo the count. New forms shift how large bytes decode.
  kPokePortMonitor,
  kPokePortWindow,
  kPokeMmio,
  kPokeHandshake,
  kPokeSioGlobal,
  kPokeSioLdn,
  kPokePortWindowFocused,
  kPokeMmioFocused,
  kPokeSpaceCount,
};
enum FillSpace : uint8_t {
  kFillPortMonitor,
  kFillPortWindow,
  kFillMmio,
  kFillHandshake,
  kFillSpaceCount,
};
constexpr uint32_t kPortWindowFocus = 0x0900;
constexpr uint32_t kFocusSpan = 0x400;
// Registers a logical device has of its own: with 0x30 global ones, 0x100 - 0x30 = 0xD0, or 208.
constexpr unsigned kSioLdnRegisters = 0x100 - hwmsim::kSioGlobalRegisters;

constexpr unsigned kContextFieldCount = 5;

// Cursor over the input that cannot fail: past the end each byte reads as 0 and the position stays
// put, so the decoders need no length checks. It keeps only the pointer, so the input must outlive
// it.
class Reader {
 public:
  Reader(const uint8_t *data, std::size_t size) : data_(data), size_(size) {}

  bool empty() const { return position_ >= size_; }

  uint8_t u8() { return position_ < size_ ? data_[position_++] : 0; }
  uint16_t u16() { return static_cast<uint16_t>(little_endian(2)); }
  uint32_t u32() { return static_cast<uint32_t>(little_endian(4)); }
  uint64_t u64() { return little_endian(8); }

 private:
  uint64_t little_endian(int bytes) {
    uint64_t value = 0;
    for (int i = 0; i < bytes; i++) {
      // Each u8() call is its own loop step, which fixes the byte order: 0x34 then 0x12 gives
      // 0x1234. The widening to 64 bits comes before the shift, since byte 7 moves by 56.
      value |= uint64_t{u8()} << (8 * i);
    }
    return value;
  }

  const uint8_t *data_;
  std::size_t size_;
  std::size_t position_ = 0;
};

class Writer {
 public:
  void u8(uint8_t value) { bytes_.push_back(value); }
  void u16(uint16_t value) { little_endian(value, 2); }
  void u32(uint32_t value) { little_endian(value, 4); }
  void u64(uint64_t value) { little_endian(value, 8); }
  // Moves the buffer out, so this must be the last call on a writer.
  std::vector<uint8_t> take() { return std::move(bytes_); }

 private:
  void little_endian(uint64_t value, int bytes) {
    for (int i = 0; i < bytes; i++) {
      u8(static_cast<uint8_t>(value >> (8 * i)));
    }
  }

  std::vector<uint8_t> bytes_;
};

// Built on the first call and shared from then on. It is const, so decode_header copies it before
// changing anything.
const BoardProfile &default_board() {
  static const BoardProfile board = hwmsim::default_profile();
  return board;
}

uint32_t decode_status(Reader &in) {
  uint8_t form = in.u8();
  if (form < kFirstListedStatus) {
    return 0;
  }
  if (form == kRawStatus) {
    return in.u32();
  }
  // The list repeats over the remaining forms: 0x85 gives entry 5, EFI_DEVICE_ERROR, and 0x87
  // wraps to entry 0, WARN(1).
  return kListedStatuses[(form - kFirstListedStatus) % kListedStatusCount];
}

// Picks the shortest form: one byte for success or a listed status, five for anything else.
// Decoding gives the same status back, though not necessarily the byte it was first read from.
void encode_status(Writer &out, uint32_t status) {
  if (status == 0) {
    out.u8(0);
    return;
  }
  for (unsigned i = 0; i < kListedStatusCount; i++) {
    if (kListedStatuses[i] == status) {
      out.u8(static_cast<uint8_t>(kFirstListedStatus + i));
      return;
    }
  }
  out.u8(kRawStatus);
  out.u32(status);
}

int32_t decode_id(Reader &in) {
  uint16_t form = in.u16();
  if (form & kRawId) {
    return static_cast<int32_t>(in.u32());
  }
  // Bits 9 to 14 are ignored, so 0x0305 decodes to 0x105, id 261.
  return form & kInlineIdMask;
}

void encode_id(Writer &out, int32_t id) {
  if (id >= 0 && id <= kInlineIdMask) {
    out.u16(static_cast<uint16_t>(id));
    return;
  }
  // Only the top bit of this word matters to decode_id. Negative ids and ids above 511 come here
  // and take six bytes.
  out.u16(kRawId);
  out.u32(static_cast<uint32_t>(id));
}

// Keeps each poll wait within kMaxReadsPerWait TSC reads: a wait of T ticks
// at step S reads the TSC T / S + 2 times.
void bound_waits(BoardProfile::Cpu &cpu) {
  // The 2 is the fixed part of the T / S + 2 reads, taken off so that the bound can be tested on
  // the quotient alone.
  constexpr uint64_t kMaxQuotient = kMaxReadsPerWait - 2;
  uint64_t ticks = poll_wait_ticks(cpu.cpuid15);
  // Divides by the step, which must not be zero; decode_header ensures this by adding 1 to the
  // stored number.
  if (ticks / cpu.tsc_step <= kMaxQuotient) {
    return;
  }
  // Rounding down and adding 1 gives a step large enough for the limit. With 1000 ticks and a
  // limit of 10 the step becomes 101, and 1000 / 101 = 9.
  uint64_t step = ticks / kMaxQuotient + 1;
  // The header stores the step minus 1 in 32 bits, so 2^32 is the largest step that encode can
  // write back.
  if (step <= (uint64_t{1} << 32)) {
    cpu.tsc_step = step;
  } else {
    // No step the header can hold is large enough, so the numerator of the TSC ratio (EBX of leaf
    // 0x15) is cleared instead, which marks the ratio as not reported.
    cpu.cpuid15[1] = 0;
  }
}

void decode_header(Reader &in, BoardProfile &board) {
  bool default_base = (in.u8() & 1) != 0;
  // The base supplies the register contents. The CPU, poll and host settings read below replace
  // its own, and poke and fill steps change registers later.
  board = default_base ? default_board() : hwmsim::blank_profile();
  for (uint32_t &word : board.cpu.cpuid15) {
    word = in.u32();
  }
  board.cpu.tsc_start = in.u64() & INT64_MAX;
  // Widened before adding, so 0xFFFFFFFF becomes 2^32 instead of wrapping to 0. The step is thus 1
  // to 2^32.
  board.cpu.tsc_step = uint64_t{in.u32()} + 1;
  // Needs both the CPUID words and the step, so it must follow their decoding.
  bound_waits(board.cpu);

  uint8_t polls = in.u8();
  if (polls < kFirstRawPolls) {
    board.handshake.ready_after_polls = polls & kInlinePollsMask;
  } else if (polls == kNeverReady) {
    // An empty optional stands for a handshake that does not become ready.
    board.handshake.ready_after_polls.reset();
  } else {
    board.handshake.ready_after_polls = in.u32() & INT32_MAX;
  }

  board.host.host_ppi = decode_status(in);
  board.host.aux_ppi = decode_status(in);
  board.host.host_query = decode_status(in);
  board.host.install_ppi = decode_status(in);
}

void decode_poke(Reader &in, Step &step) {
  switch (in.u8() % kPokeSpaceCount) {
    case kPokePortMonitor:
      step.space = Space::port_monitor;
      step.reg = in.u8();
      break;
    case kPokePortWindow:
      step.space = Space::port_window;
      step.reg = in.u16();
      break;
    case kPokeMmio:
      step.space = Space::mmio;
      step.reg = in.u16();
      break;
    case kPokeHandshake:
      step.space = Space::handshake;
      step.reg = in.u8();
      break;
    case kPokeSioGlobal:
      step.space = Space::sio;
      step.reg = in.u8() % hwmsim::kSioGlobalRegisters;
      break;
    case kPokeSioLdn:
      step.space = Space::sio;
      step.ldn = in.u8();
      // Folds the byte into the device's own range, above the global registers: 0xD5 is 213, 213 %
      // 208 = 5, so the register is 0x35.
      step.reg = hwmsim::kSioGlobalRegisters + in.u8() % kSioLdnRegisters;
      break;
    case kPokePortWindowFocused:
      step.space = Space::port_window;
      // Covers 0x0900 to 0x0CFF: 0x0410 % 0x400 = 0x10 gives 0x0910.
      step.reg = kPortWindowFocus + in.u16() % kFocusSpan;
      break;
    case kPokeMmioFocused:
      step.space = Space::mmio;
      step.reg = in.u16() % kFocusSpan;
      break;
  }
  step.value = in.u8();
}

// Writes only the plain forms. Their 16-bit offsets reach whatever the focused forms do, so a
// focused poke decodes back to the same step from different bytes.
void encode_poke(Writer &out, const Step &step) {
  switch (step.space) {
    case Space::port_monitor:
      out.u8(kPokePortMonitor);
      out.u8(static_cast<uint8_t>(step.reg));
      break;
    case Space::port_window:
      out.u8(kPokePortWindow);
      out.u16(static_cast<uint16_t>(step.reg));
      break;
    case Space::mmio:
      out.u8(kPokeMmio);
      out.u16(static_cast<uint16_t>(step.reg));
      break;
    case Space::handshake:
      out.u8(kPokeHandshake);
      out.u8(static_cast<uint8_t>(step.reg));
      break;
    case Space::sio:
      // A global register has no device number in its form, so step.ldn is dropped here.
      if (step.reg < hwmsim::kSioGlobalRegisters) {
        out.u8(kPokeSioGlobal);
        out.u8(static_cast<uint8_t>(step.reg));
      } else {
        out.u8(kPokeSioLdn);
        out.u8(step.ldn);
        out.u8(static_cast<uint8_t>(step.reg - hwmsim::kSioGlobalRegisters));
      }
      break;
  }
  out.u8(static_cast<uint8_t>(step.value));
}

void decode_fill(Reader &in, Step &step) {
  uint8_t space = in.u8() % kFillSpaceCount;
  // Read before the space is looked at, so each fill has the same layout and a changed space byte
  // leaves the following fields in place.
  uint16_t start = in.u16();
  switch (space) {
    case kFillPortMonitor:
      step.space = Space::port_monitor;
      step.reg = start % 0x100;
      break;
    case kFillPortWindow:
      step.space = Space::port_window;
      step.reg = kPortWindowFocus + start % kFocusSpan;
      break;
    case kFillMmio:
      step.space = Space::mmio;
      step.reg = start % kFocusSpan;
      break;
    case kFillHandshake:
      step.space = Space::handshake;
      step.reg = start % 0x100;
      break;
  }
  // The + 1 makes the full kMaxFillBytes reachable; a length of 0 gives a fill with no bytes.
  std::size_t length = in.u8() % (kMaxFillBytes + 1);
  for (std::size_t i = 0; i < length; i++) {
    step.bytes.push_back(in.u8());
  }
}

void encode_fill(Writer &out, const Step &step) {
  switch (step.space) {
    case Space::port_monitor:
      out.u8(kFillPortMonitor);
      out.u16(static_cast<uint16_t>(step.reg));
      break;
    case Space::port_window:
      out.u8(kFillPortWindow);
      // The register must lie in 0x0900 to 0x0CFF. Beyond that the offset wraps when decoded:
      // 0x0D00 is stored as 0x400 and comes back as 0x0900.
      out.u16(static_cast<uint16_t>(step.reg - kPortWindowFocus));
      break;
    case Space::mmio:
      out.u8(kFillMmio);
      out.u16(static_cast<uint16_t>(step.reg));
      break;
    case Space::handshake:
      out.u8(kFillHandshake);
      out.u16(static_cast<uint16_t>(step.reg));
      break;
    case Space::sio:
      throw std::invalid_argument("a fill covers no Super I/O registers");
  }
  // The length is neither checked nor clipped; more than kMaxFillBytes bytes would decode to a
  // shorter fill and leave the rest to be read as steps.
  out.u8(static_cast<uint8_t>(step.bytes.size()));
  for (uint8_t byte : step.bytes) {
    out.u8(byte);
  }
}

void decode_custom(Reader &in, Step &step) {
  step.writes = (in.u8() & 1) != 0;
  std::size_t detectors = in.u8() % (kMaxDetectors + 1);
  for (std::size_t i = 0; i < detectors; i++) {
    step.detectors.push_back(in.u8());
  }
  std::size_t variants = in.u8() % (kMaxVariants + 1);
  for (std::size_t i = 0; i < variants; i++) {
    VariantForm variant;
    variant.channel = in.u8();
    uint8_t family_kind = in.u8();
    // One byte carries both fields: 0x27 is family 7, kind 2.
    variant.family = family_kind & 0xF;
    variant.kind = family_kind >> 4;
    variant.match_mode = in.u8() & 0xF;
    variant.threshold = in.u16();
    step.variants.push_back(variant);
  }
  step.variant_key = in.u32();
  step.id = decode_id(in);
  step.value = in.u64();
  step.scale = in.u32();
}

void encode_custom(Writer &out, const Step &step) {
  out.u8(step.writes ? 1 : 0);
  out.u8(static_cast<uint8_t>(step.detectors.size()));
  for (uint8_t detector : step.detectors) {
    out.u8(detector);
  }
  out.u8(static_cast<uint8_t>(step.variants.size()));
  for (const VariantForm &variant : step.variants) {
    out.u8(variant.channel);
    // The shift binds tighter than the or, so kind goes to the high four bits. A family above 15
    // would spill into it.
    out.u8(static_cast<uint8_t>(variant.family | variant.kind << 4));
    out.u8(variant.match_mode);
    out.u16(variant.threshold);
  }
  out.u32(step.variant_key);
  encode_id(out, step.id);
  out.u64(step.value);
  out.u32(step.scale);
}

// Tells which steps count towards kMaxProviderSteps. An operation added later counts unless it is
// listed here.
bool calls_provider(Op op) {
  return op != Op::poke_board && op != Op::fill_board && op != Op::poke_context;
}

Step decode_step(Reader &in) {
  Step step;
  step.op = static_cast<Op>(in.u8() % kOpCount);
  switch (step.op) {
    case Op::load:
    case Op::init:
      break;
    case Op::call:
      // A call is a slot followed by the same fields as a read or write, hence the fall-through.
      step.slot = in.u8() % HWM_HOOK_SLOTS;
      [[fallthrough]];
    case Op::read:
    case Op::write:
      step.id = decode_id(in);
      step.value = in.u64();
      step.scale = in.u32();
      break;
    case Op::poke_board:
      decode_poke(in, step);
      break;
    case Op::fill_board:
      decode_fill(in, step);
      break;
    case Op::poke_context:
      step.field = static_cast<hwmsim::ContextField>(in.u8() % kContextFieldCount);
      step.value = in.u64();
      // Fields other than value keep only the low 32 bits, but all eight bytes are consumed either
      // way, so the layout does not depend on the field.
      if (step.field != hwmsim::ContextField::value) {
        step.value &= UINT32_MAX;
      }
      break;
    case Op::round_trip:
      step.id = decode_id(in);
      break;
    case Op::custom_request:
      decode_custom(in, step);
      break;
  }
  return step;
}

// Mirrors decode_step field by field, so the two must change together. Nothing is range-checked: a
// step outside the ranges decode_step produces will not decode to itself.
void encode_step(Writer &out, const Step &step) {
  out.u8(static_cast<uint8_t>(step.op));
  switch (step.op) {
    case Op::load:
    case Op::init:
      break;
    case Op::call:
      out.u8(static_cast<uint8_t>(step.slot));
      [[fallthrough]];
    case Op::read:
    case Op::write:
      encode_id(out, step.id);
      out.u64(step.value);
      out.u32(step.scale);
      break;
    case Op::poke_board:
      encode_poke(out, step);
      break;
    case Op::fill_board:
      encode_fill(out, step);
      break;
    case Op::poke_context:
      out.u8(static_cast<uint8_t>(step.field));
      out.u64(step.value);
      break;
    case Op::round_trip:
      encode_id(out, step.id);
      break;
    case Op::custom_request:
      encode_custom(out, step);
      break;
  }
}

// Pokes that turn the blank board into `board`, register by register.
template <std::size_t N>
void add_pokes(std::vector<Step> &pokes, Space space, const std::array<uint8_t, N> &wanted,
               const std::array<uint8_t, N> &blank, uint8_t ldn = 0) {
  for (std::size_t reg = 0; reg < N; reg++) {
    if (wanted[reg] != blank[reg]) {
      Step step;
      step.op = Op::poke_board;
      step.space = space;
      step.reg = static_cast<uint32_t>(reg);
      step.ldn = ldn;
      step.value = wanted[reg];
      pokes.push_back(step);
    }
  }
}

std::vector<Step> board_pokes(const BoardProfile &board, const BoardProfile &base_board) {
  std::vector<Step> pokes;
  add_pokes(pokes, Space::port_monitor, board.port_monitor, base_board.port_monitor);
  add_pokes(pokes, Space::port_window, board.port_window, base_board.port_window);
  add_pokes(pokes, Space::mmio, board.mmio, base_board.mmio);
  add_pokes(pokes, Space::handshake, board.handshake.registers, base_board.handshake.registers);
  add_pokes(pokes, Space::sio, board.sio.global, base_board.sio.global);
  for (unsigned ldn = 0; ldn < board.sio.ldn.size(); ldn++) {
    std::array<uint8_t, 256> wanted = board.sio.ldn[ldn];
    std::array<uint8_t, 256> base = base_board.sio.ldn[ldn];
    // Registers below 0x30 are global and not part of a logical device.
    for (unsigned reg = 0; reg < hwmsim::kSioGlobalRegisters; reg++) {
      // Copying the base makes these registers compare equal, so they yield no poke. Otherwise
      // encode_poke would write one as a global register and overwrite the value set from
      // sio.global.
      wanted[reg] = base[reg];
    }
    add_pokes(pokes, Space::sio, wanted, base, static_cast<uint8_t>(ldn));
  }
  return pokes;
}

}  // namespace

uint64_t poll_wait_ticks(const std::array<uint32_t, 4> &cpuid15) {
  HWM_CPUID_REGISTERS registers = {cpuid15[0], cpuid15[1], cpuid15[2], cpuid15[3]};
  // Multiplies before dividing to keep the precision: at 2 GHz, a 10 microsecond wait is 20,000
  // ticks.
  return TscFrequencyFromLeaf15(&registers) * HWM_ARBITRATION_POLL_MICROSECONDS / 1'000'000;
}

Case decode(const uint8_t *data, std::size_t size) {
  Reader in(data, size);
  Case fuzz_case;
  decode_header(in, fuzz_case.board);
  std::size_t provider_steps = 0;
  // Pokes and fills are limited only by the input's length, as each step consumes at least its op
  // byte. A step cut off by the end is still kept, with its missing fields 0.
  while (!in.empty() && provider_steps < kMaxProviderSteps) {
    Step step = decode_step(in);
    provider_steps += calls_provider(step.op) ? 1 : 0;
    fuzz_case.steps.push_back(std::move(step));
  }
  return fuzz_case;
}

std::vector<uint8_t> encode(const BoardProfile &board, const std::vector<Step> &steps) {
  // The base, blank or default, that leaves fewer registers to poke.
  std::vector<Step> from_blank = board_pokes(board, hwmsim::blank_profile());
  std::vector<Step> from_default = board_pokes(board, default_board());
  // On a tie the blank base is used.
  bool default_base = from_default.size() < from_blank.size();
  std::vector<Step> all = default_base ? from_default : from_blank;
  // The pokes go first so that the registers are in place before the caller's steps run. They do
  // not use up the provider step limit.
  all.insert(all.end(), steps.begin(), steps.end());

  Writer out;
  out.u8(default_base ? 1 : 0);
  for (uint32_t word : board.cpu.cpuid15) {
    out.u32(word);
  }
  out.u64(board.cpu.tsc_start);
  // Expects a step from 1 to 2^32: 1 is stored as 0 and 2^32 as 0xFFFFFFFF.
  out.u32(static_cast<uint32_t>(board.cpu.tsc_step - 1));
  const std::optional<uint32_t> &polls = board.handshake.ready_after_polls;
  if (!polls) {
    out.u8(kNeverReady);
  } else if (*polls <= kInlinePollsMask) {
    out.u8(static_cast<uint8_t>(*polls));
  } else {
    // Any byte from 0xF0 to 0xFE would announce the raw count. Counts above INT32_MAX lose their
    // top bit when decoded.
    out.u8(kFirstRawPolls);
    out.u32(*polls);
  }
  encode_status(out, board.host.host_ppi);
  encode_status(out, board.host.aux_ppi);
  encode_status(out, board.host.host_query);
  encode_status(out, board.host.install_ppi);

  for (const Step &step : all) {
    encode_step(out, step);
  }
  return out.take();
}

}  // namespace hwmfuzz
