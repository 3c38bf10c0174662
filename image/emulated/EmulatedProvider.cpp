// The emulated engine's calls into the image (run, with the host's records
// translated to the image's IA32 copy and back, and the stack measured after
// each) and the EmulatedProvider methods over them.
#include "EmulatedProvider.h"

#include <setjmp.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "Board.h"
#include "EmulatedEngine.h"
#include "Format.h"

namespace hwmsim {

namespace {

// What Unicorn reserves for its translated code (1 GiB) and the process
// with the guest's memory and the board's records around it.
constexpr uint64_t kUnicornAddressSpace = uint64_t{1536} << 20;
// A host address that the image's address space has no name for.
constexpr uint32_t kForeign = 0xFFFFF000u;

// Slots compared field by field and word by word: the C library's memcmp is
// slower for so few bytes, and under AddressSanitizer much slower.
bool same_slot(const HWM_LOOKUP_SLOT &a, const HWM_LOOKUP_SLOT &b) {
  // Pointers are compared by address, not by what they point to. That is enough for the cache,
  // because to_guest and to_host translate addresses only.
  return a.Marker == b.Marker && a.SensorId == b.SensorId && a.Entry == b.Entry &&
         a.Detector == b.Detector && a.VariantList == b.VariantList && a.Variant == b.Variant;
}
bool same_guest_slot(const uint8_t *a, const uint8_t *b) {
  // Steps through whole 32-bit words, so kSlotBytes has to stay a multiple of four or the last
  // read would run past the slot.
  for (uint32_t offset = 0; offset < ia32::kSlotBytes; offset += 4) {
    if (get32(a + offset) != get32(b + offset)) {
      return false;
    }
  }
  return true;
}

}  // namespace

uint32_t EmulatedProvider::Engine::to_guest(const void *pointer) const {
  // The host's own records lie above 4 GiB; below is an address the image
  // put into the host's records (or none), which goes back unchanged.
  auto value = reinterpret_cast<uintptr_t>(pointer);
  // Null takes this path too and becomes 0. A hook the image stored as 0x01000400 comes back as
  // 0x01000400. Everything past this point reads `host`, so attach must have run before a wider
  // pointer is translated.
  if (value <= UINT32_MAX) {
    return static_cast<uint32_t>(value);
  }
  if (pointer == &host->context()) {
    return kGuestContext;
  }
  if (pointer == host->aux_ppi()) {
    return kGuestAuxPpi;
  }
  if (pointer == host->pei_services()) {
    return kGuestServicesPointer;
  }
  if (pointer == host->service_context()) {
    return kGuestServiceContext;
  }
  if (pointer == reinterpret_cast<const void *>(SubstituteHost::own_entries().host_query)) {
    return gate_address(kHostQuery);
  }
  // A pointer with no counterpart raises no error here. The number does not lead back to it:
  // to_host would turn it into the plain address 0xFFFFF000.
  return kForeign;
}

const void *EmulatedProvider::Engine::to_host(uint32_t address) const {
  // The inverse of to_guest, case for case. A record added to one must be added to the other, or
  // it will not survive the trip through the image's copy.
  switch (address) {
    case 0:
      return nullptr;
    case kGuestContext:
      return &host->context();
    case kGuestAuxPpi:
      return host->aux_ppi();
    case kGuestServicesPointer:
      return host->pei_services();
    case kGuestServiceContext:
      return host->service_context();
    case gate_address(kHostQuery):
      return reinterpret_cast<const void *>(SubstituteHost::own_entries().host_query);
    default:
      return reinterpret_cast<const void *>(uintptr_t{address});
  }
}

// The host's context and the image's IA32 copy of it: the fields that the
// provider and the host both use, each way around every call.
void EmulatedProvider::Engine::sync_to_guest() {
  const HWM_HOST_CONTEXT &from = host->context();
  // The constructor's list fixes the order of the blocks: index 2 is the one at kHostData, and
  // index 3, used below, is the stack.
  uint8_t *to = fixed[2].host + (kGuestContext - kHostData);
  put32(to + ia32::kContextHostQuery, to_guest(reinterpret_cast<const void *>(from.HostQuery)));
  put32(to + ia32::kContextPeiServices, to_guest(from.PeiServices));
  for (unsigned slot = 0; slot < HWM_HOOK_SLOTS; slot++) {
    put32(to + ia32::kContextHooks + slot * ia32::kPointerBytes,
          to_guest(reinterpret_cast<const void *>(from.Hooks[slot])));
  }
  put32(to + ia32::kContextProviderFlags, from.ProviderFlags);
  put32(to + ia32::kContextDeviceFlags, from.DeviceFlags);
  put32(to + ia32::kContextVariantKey, from.VariantKey);
  // The loop runs one slot past the cache, and that last round handles Current. Its guest offset
  // is computed like the others, so the IA32 layout must keep Current directly behind the cache
  // slots.
  for (unsigned slot = 0; slot <= HWM_LOOKUP_CACHE_SLOTS; slot++) {
    const HWM_LOOKUP_SLOT &lookup =
        slot < HWM_LOOKUP_CACHE_SLOTS ? from.LookupCache[slot] : from.Current;
    SlotCopy &copy = slot_copies[slot];
    if (!copy.valid || !same_slot(copy.host, lookup)) {
      uint8_t *at = copy.guest.data();
      put32(at + ia32::kSlotMarker, lookup.Marker);
      put32(at + ia32::kSlotSensorId, static_cast<uint32_t>(lookup.SensorId));
      put32(at + ia32::kSlotEntry, to_guest(lookup.Entry));
      put32(at + ia32::kSlotDetector, to_guest(lookup.Detector));
      put32(at + ia32::kSlotVariantList, to_guest(lookup.VariantList));
      put32(at + ia32::kSlotVariant, to_guest(lookup.Variant));
      copy.host = lookup;
      copy.valid = true;
    }
    // Copied even when the translation was reused: load() clears the guest context but leaves
    // slot_copies alone, so the guest bytes may be zero while the cached form is still right.
    std::memcpy(to + ia32::kContextLookupCache + slot * ia32::kSlotBytes, copy.guest.data(),
                ia32::kSlotBytes);
  }
  std::memcpy(to + ia32::kContextValue, &from.Value, sizeof from.Value);
  put32(to + ia32::kContextScale, from.Scale);
  put32(to + ia32::kContextAuxPpi, to_guest(from.AuxPpi));
}

void EmulatedProvider::Engine::sync_from_guest() {
  HWM_HOST_CONTEXT &to = host->context();
  const uint8_t *from = fixed[2].host + (kGuestContext - kHostData);
  auto pointer = [&](uint32_t offset) { return to_host(get32(from + offset)); };
  to.HostQuery =
      reinterpret_cast<HWM_HOST_QUERY>(const_cast<void *>(pointer(ia32::kContextHostQuery)));
  to.PeiServices = static_cast<const EFI_PEI_SERVICES **>(
      const_cast<void *>(pointer(ia32::kContextPeiServices)));
  for (unsigned slot = 0; slot < HWM_HOOK_SLOTS; slot++) {
    to.Hooks[slot] = reinterpret_cast<HWM_HOOK>(
        const_cast<void *>(pointer(ia32::kContextHooks + slot * ia32::kPointerBytes)));
  }
  to.ProviderFlags = get32(from + ia32::kContextProviderFlags);
  to.DeviceFlags = get32(from + ia32::kContextDeviceFlags);
  to.VariantKey = get32(from + ia32::kContextVariantKey);
  for (unsigned slot = 0; slot <= HWM_LOOKUP_CACHE_SLOTS; slot++) {
    HWM_LOOKUP_SLOT &lookup = slot < HWM_LOOKUP_CACHE_SLOTS ? to.LookupCache[slot] : to.Current;
    uint32_t at = ia32::kContextLookupCache + slot * ia32::kSlotBytes;
    SlotCopy &copy = slot_copies[slot];
    // Reuse matters for more than speed. If the image left the slot's bytes alone, the host gets
    // back its original pointers, including one that to_guest could only pass as kForeign. A
    // changed slot refreshes both forms, so the next sync_to_guest finds it already translated.
    if (!copy.valid || !same_guest_slot(copy.guest.data(), from + at)) {
      HWM_LOOKUP_SLOT &read = copy.host;
      read.Marker = get32(from + at + ia32::kSlotMarker);
      read.SensorId = static_cast<int32_t>(get32(from + at + ia32::kSlotSensorId));
      read.Entry = static_cast<const HWM_SENSOR_ENTRY *>(pointer(at + ia32::kSlotEntry));
      read.Detector = static_cast<const HWM_SENSOR_DETECTOR *>(pointer(at + ia32::kSlotDetector));
      read.VariantList =
          static_cast<const HWM_SENSOR_VARIANT *const *>(pointer(at + ia32::kSlotVariantList));
      read.Variant = static_cast<const HWM_SENSOR_VARIANT *>(pointer(at + ia32::kSlotVariant));
      std::memcpy(copy.guest.data(), from + at, ia32::kSlotBytes);
      copy.valid = true;
    }
    lookup = copy.host;
  }
  std::memcpy(&to.Value, from + ia32::kContextValue, sizeof to.Value);
  to.Scale = get32(from + ia32::kContextScale);
  to.AuxPpi = const_cast<void *>(pointer(ia32::kContextAuxPpi));
}

// The stack is all paint before each call. Afterwards the lowest word that
// is no paint is how deep the call went; only that much is painted again.
void EmulatedProvider::Engine::finish_stack() {
  uint8_t *stack = fixed[3].host;
  // The scanned part starts at 0x10F000. run() resets deepest_store to kStackTop, so the full 64
  // KiB from 0x100000 are searched only if the call recorded a store below that part.
  uint32_t from = deepest_store < kStackTop - kScannedStackBytes ? kStackBottom
                                                                 : kStackTop - kScannedStackBytes;
  // A line of 64 bytes at a time, then eight bytes at a time, up to the
  // first pair with a word that is no paint.
  uint32_t lowest = from;
  constexpr uint64_t kPaintPair = uint64_t{kPaint} << 32 | kPaint;
  constexpr uint32_t kLine = 64;
  static_assert((kStackBytes - kScannedStackBytes) % kLine == 0);
  // XOR with the paint gives zero for a clean pair, and OR gathers the eight pairs, so one test
  // covers the line. Both possible ranges are multiples of 64 bytes, so an untouched stack ends
  // exactly at kStackTop.
  while (lowest + kLine <= kStackTop) {
    uint64_t other = 0;
    for (uint32_t offset = 0; offset < kLine; offset += sizeof other) {
      uint64_t pair;
      std::memcpy(&pair, stack + (lowest - kStackBottom) + offset, sizeof pair);
      other |= pair ^ kPaintPair;
    }
    if (other != 0) {
      break;
    }
    lowest += kLine;
  }
  while (lowest < kStackTop) {
    uint64_t pair;
    std::memcpy(&pair, stack + (lowest - kStackBottom), sizeof pair);
    if (pair != kPaintPair) {
      break;
    }
    lowest += sizeof pair;
  }
  // The pair that stopped the loop may be clean in its lower word. If the deepest changed word is
  // at 0x10FFEC, the loop stops at 0x10FFE8, this step moves on to 0x10FFEC, and the use is 20
  // bytes.
  if (lowest < kStackTop && get32(stack + (lowest - kStackBottom)) == kPaint) {
    lowest += 4;
  }
  last_use = kStackTop - lowest;
  // Everything below `lowest` is still paint, so painting from here up restores the state the next
  // call's measurement depends on.
  for (uint32_t address = lowest; address < kStackTop; address += 4) {
    put32(stack + (address - kStackBottom), kPaint);
  }
}

uint32_t EmulatedProvider::Engine::run(uint32_t function, uint32_t argument0, uint32_t argument1) {
  Board *board = Board::active();
  if (board == nullptr) {
    throw std::logic_error("the image runs only with an active board");
  }
  // Runs before each call, so whatever the host changed in its context since the last one reaches
  // the image.
  sync_to_guest();
  uint8_t *stack = fixed[3].host;
  // The frame of a 32-bit C call: at entry ESP is 0x10FFF4 and points at the return address, with
  // the two arguments at ESP+4 and ESP+8. These 12 bytes count towards the measured stack use.
  put32(stack + kStackBytes - 12, kReturnAddress);
  put32(stack + kStackBytes - 8, argument0);
  put32(stack + kStackBytes - 4, argument1);
  stopped = false;
  outcome = Outcome::returned;
  deepest_store = kStackTop;
  watchdog.begin_call();
  returned = false;
  // Restoring replaces the registers, so ESP and EFLAGS must be set after it.
  api.context_restore(uc, start);
  set_reg(UC_X86_REG_ESP, kStackTop - 12);
  set_reg(UC_X86_REG_EFLAGS, kCallFlags);
  // No time or instruction limit is given; the call ends through its return gate, a hook, a
  // processor error or the watchdog, which is armed above.
  uc_err error = api.emu_start(uc, function, kNoStop, 0, 0);
  Watchdog::Reason reason = watchdog.end_call();
  uint32_t eip = reg(UC_X86_REG_EIP);
  uint32_t result = reg(UC_X86_REG_EAX);
  // Both steps come before any of the throws below, so that even a failed call hands its context
  // changes to the host and leaves the stack painted for the next run.
  sync_from_guest();
  finish_stack();
  std::string left = left_state();
  // An outcome set during the emulation is looked at first. Such a call did not come back through
  // its gate, and the general check further down would report it with a less exact message.
  if (outcome == Outcome::runaway) {
    if (sigjmp_buf *outer = board->abort_point()) {
      siglongjmp(*outer, 1);
    }
    throw RunawayWait(board->stop_reason());
  }
  if (outcome == Outcome::fault) {
    throw ImageFault(message);
  }
  // The watchdog stops Unicorn through emu_stop, which is no error to Unicorn, so its reasons must
  // be tested before the check for a missing return.
  if (reason == Watchdog::Reason::processor_time) {
    throw RunawayWait("the image used up the processor time of its command (" +
                      std::to_string(Watchdog::processor_seconds().value_or(0)) + " s)");
  }
  if (reason == Watchdog::Reason::no_access) {
    throw RunawayWait(
        "the image made no trapped access in " + std::to_string(Watchdog::kWatchdogSeconds) +
        " s of processor time (stopped at image rva " + hex(eip - copy.address, 8) + ")");
  }
  if (error == UC_ERR_INSN_INVALID) {
    fault("an invalid instruction", eip, std::nullopt, nullptr);
    throw ImageFault(message);
  }
  // A proper return needs all three: no error, the flag, and EIP at 0x1802, just past the two-byte
  // interrupt instruction at 0x1800.
  if (error != UC_ERR_OK || !returned || eip != kReturned) {
    fault("a fault of the emulated processor", eip, std::nullopt,
          error != UC_ERR_OK ? api.strerror(error) : "it stopped before the call returned");
    throw ImageFault(message);
  }
  // Tested last, so that leftover processor state is reported only for a call that otherwise
  // returned normally.
  if (!left.empty()) {
    throw ImageFault("the image faulted: it returned with " + left);
  }
  return result;
}

// The engine keeps a reference to the image, so image_ must be declared before engine_ in the
// class: it is then initialized first and destroyed last.
EmulatedProvider::EmulatedProvider(std::shared_ptr<const FirmwareImage> image)
    : image_(std::move(image)), engine_(std::make_unique<Engine>(*image_)) {}

EmulatedProvider::~EmulatedProvider() = default;

// The translation of the host's records (to_guest) tells them from the
// image's addresses by their place above 4 GiB, as in a position-independent
// 64-bit program.
void EmulatedProvider::attach(SubstituteHost &host) {
  // These are the five pointers to_guest recognises. One at or below 4 GiB would be passed to the
  // image unchanged, as if it were an image address. The host is stored only after all pass, and
  // by pointer, so it must outlive the calls made through it.
  for (const void *record :
       {static_cast<const void *>(&host.context()), host.aux_ppi(),
        static_cast<const void *>(host.pei_services()), host.service_context(),
        reinterpret_cast<const void *>(SubstituteHost::own_entries().host_query)}) {
    if (reinterpret_cast<uintptr_t>(record) <= UINT32_MAX) {
      throw std::logic_error("the emulated engine needs the host's records above 4 GiB");
    }
  }
  engine_->host = &host;
}

void EmulatedProvider::load() { engine_->load(); }

EFI_STATUS EmulatedProvider::enter(EFI_PEI_FILE_HANDLE file_handle,
                                   const EFI_PEI_SERVICES **pei_services) {
  // copy.address is 0 until the first load, so load() must come before enter().
  uint32_t entry = engine_->copy.address + image_->pe().entry_rva();
  return to_native_status(
      engine_->run(entry, engine_->to_guest(file_handle), engine_->to_guest(pei_services)));
}

EFI_STATUS EmulatedProvider::call(HWM_HOOK hook, HWM_HOST_CONTEXT *context,
                                  HWM_SENSOR_REQUEST *request) {
  Engine &engine = *engine_;
  uint32_t function = engine.to_guest(reinterpret_cast<const void *>(hook));
  // Refuses a hook left over from the copy in the other place, and also null: the unsigned
  // subtraction in in_copy wraps to a large number for addresses below the copy.
  if (!engine.in_copy(function)) {
    throw std::logic_error("hook " + hex(function, 8) + " lies outside the loaded image");
  }
  uint8_t *guest_request = engine.bytes_at(kGuestRequest, ia32::kRequestBytes, UC_PROT_WRITE);
  if (request != nullptr) {
    std::memcpy(guest_request, request, ia32::kRequestBytes);
  }
  uint32_t status =
      engine.run(function, engine.to_guest(context), request != nullptr ? kGuestRequest : 0);
  // Reached only if run() returned; when it throws, the caller's request keeps its old contents,
  // although the host context has already been updated.
  if (request != nullptr) {
    std::memcpy(request, guest_request, ia32::kRequestBytes);
  }
  return to_native_status(status);
}

std::string EmulatedProvider::hook_name(HWM_HOOK hook) const {
  uint32_t function = engine_->to_guest(reinterpret_cast<const void *>(hook));
  uint32_t base = engine_->copy.address;
  const FirmwareImage::Symbols &symbols = image_->symbols();
  // Symbols are offsets into the image, so they are rebased to the current copy. A hook from the
  // previous copy therefore gets the name "other".
  if (function == base + symbols.unsupported_hook) {
    return "HwmUnsupportedHook";
  }
  if (function == base + symbols.init_hook) {
    return "HwmInitHook";
  }
  if (function == base + symbols.read_hook) {
    return "HwmReadHook";
  }
  if (function == base + symbols.write_hook) {
    return "HwmWriteHook";
  }
  return "other";
}

std::optional<unsigned> EmulatedProvider::entry_position(const HWM_SENSOR_ENTRY *entry) const {
  uint32_t wanted = engine_->to_guest(entry);
  const uint8_t *index = engine_->copy.host + image_->symbols().catalogue_index;
  for (unsigned position = 0; position < HWM_CATALOGUE_SIZE; position++) {
    // The index is read from the loaded copy, whose pointers are already relocated to its base, so
    // they compare directly with the guest address.
    if (get32(index + position * ia32::kIndexBytes + ia32::kIndexEntry) == wanted) {
      return position;
    }
  }
  return std::nullopt;
}

// Unicorn ends the process when it cannot reserve its translation buffer,
// so the address-space limit is checked before it starts.
void EmulatedProvider::check_available() {
  UnicornLibrary::get();
  rlimit limit{};
  // Only the soft limit counts. If it cannot be read, the check is passed over, and a limit of
  // exactly 1536 MiB is accepted.
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur < kUnicornAddressSpace) {
    throw ImageError("the emulated engine needs " + std::to_string(kUnicornAddressSpace >> 20) +
                     " MiB of address space for Unicorn, and the address-space limit (ulimit -v) "
                     "is " +
                     std::to_string(limit.rlim_cur >> 20) + " MiB");
  }
}

uint32_t EmulatedProvider::load_address() const { return engine_->copy.address; }

// In bytes, and also set when the last call ended in an exception.
uint32_t EmulatedProvider::last_stack_use() const { return engine_->last_use; }

void EmulatedProvider::plan_steps(std::size_t steps) {
  uint64_t seconds = kStartSeconds + uint64_t{steps} * kStepSeconds;
  if (const char *text = std::getenv("HWMSIM_IMAGE_CPU_SECONDS")) {
    char *end = nullptr;
    errno = 0;
    unsigned long long lower = std::strtoull(text, &end, 10);
    // strtoull would accept leading blanks and a sign, and turn "-1" into a huge number, so the
    // first character must be a digit. That also rejects an empty text; *end catches "10s", and
    // errno, cleared above, catches overflow.
    if (*text < '0' || *text > '9' || *end != '\0' || errno != 0 || lower == 0) {
      throw ImageError(std::string("HWMSIM_IMAGE_CPU_SECONDS is ") + text +
                       ": it must be a whole number of seconds from 1 up");
    }
    // The variable can only lower the budget: with 100 seconds planned, 30 gives 30 and 500 still
    // gives 100.
    seconds = std::min<uint64_t>(seconds, lower);
  }
  // Set on the Watchdog class, not on this engine's own watchdog, so it holds for every provider
  // in the process.
  Watchdog::set_processor_seconds(seconds);
}

}  // namespace hwmsim
