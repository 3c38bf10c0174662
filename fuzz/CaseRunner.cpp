// The steps of a fuzz case on the platform, and the invariants checked after
// each of them.
#include "CaseRunner.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "Format.h"
#include "FuzzCatalogue.h"
#include "HwmKinds.h"
#include "host/HwmProvider.h"
#include "hw/HwmPrimitives.h"
#include "hw/HwmSuperIo.h"
#include "mmio_family/HwmMmioFanControl.h"
#include "mmio_family/HwmMmioKinds.h"
#include "port_family/HwmPortKinds.h"
#include "sensors/HwmCatalogueData.h"
#include "sensors/HwmConversions.h"
#include "sensors/HwmDispatch.h"

namespace hwmfuzz {

namespace {

using hwmsim::Board;

// The host fills only the fields it uses; the rest of the record carries a
// pattern that the provider must leave alone.
constexpr uint8_t kRequestFill = 0xA5;

// The only violation that a provider following its protocol may cause: an
// arbitration that timed out goes on as if granted.
constexpr hwmsim::Violation kAllowedViolation = hwmsim::Violation::window_not_granted;

// Searches the map for the channel's entry. The result is a reference, so there is no way to
// report a miss: a channel without an entry prints a message and aborts the process. round_trip
// relies on this and uses the entry without a further test.
const HWM_MMIO_FAN_MAP_ENTRY &mmio_fan_entry(uint8_t channel) {
  for (const HWM_MMIO_FAN_MAP_ENTRY &entry : mHwmMmioFanControlMap) {
    if (entry.Channel == channel) {
      return entry;
    }
  }
  std::fprintf(stderr, "fuzz: no family-7 fan-control entry for channel %u\n", channel);
  std::abort();
}

// A detector that refuses whatever the context and argument. build_custom_detectors places it in
// lists so that the lookup has to move on to a later detector.
EFI_STATUS EFIAPI RefusingDetect(HWM_HOST_CONTEXT *, UINT32) { return EFI_NOT_FOUND; }

// Indexed by a detector form byte modulo kConversionCount, so the order of the rows decides which
// conversion a given case uses; reordering them changes what existing cases exercise. HwmSucceed
// also serves as the accepting detector, cast there to the other function type.
constexpr HWM_CONVERT kConversions[kConversionCount] = {static_cast<HWM_CONVERT>(HwmSucceed),
                                                        ScaleBy11,
                                                        ScaleBy3,
                                                        ScaleRatio16490,
                                                        ScaleRatio9000,
                                                        ScaleRatio2500};

// Whether a variant of this match mode and threshold is taken for `key`.
bool variant_taken(const VariantForm &variant, uint32_t key) {
  // The comparison uses the low four bits of the threshold. With HWM_MATCH_AT_LEAST and a
  // threshold of 0x13 the limit is 3: key 3 takes the variant and key 2 does not.
  uint32_t threshold = variant.threshold & 0xF;
  switch (variant.match_mode) {
    case HWM_MATCH_AT_LEAST:
      return key >= threshold;
    case HWM_MATCH_AT_MOST:
      return key <= threshold;
    // Any other match mode takes the variant whatever the key and threshold are.
    default:
      return true;
  }
}

// An id outside 0 to 261 gets a catalogue that holds nothing.
bool custom_listed(int32_t id) { return id >= 0 && id < HWM_SENSOR_ID_LIMIT; }

const char *custom_kind(const Step &step) { return step.writes ? "custom write" : "custom read"; }

// "read of id 14", for messages.
std::string request_name(const char *kind, int32_t id) {
  return std::string(kind) + " of id " + std::to_string(id);
}

// Whether the provider's family list holds an operations table for `family`.
bool has_family_table(uint8_t family) {
  return std::any_of(mHwmDeviceFamilies, mHwmDeviceFamilies + HWM_DEVICE_FAMILY_COUNT,
                     [family](const HWM_DEVICE_FAMILY &entry) { return entry.Family == family; });
}

// Gives a step's trace back to the platform once the checks are done with
// it, so that the next step records into the same buffers.
class TraceReturn {
 public:
  // Keeps references, so the platform and the trace must both outlive this object. Declare it
  // after the result that owns the trace; destruction in reverse order then returns the trace
  // while it still exists.
  TraceReturn(hwmsim::Platform &platform, hwmsim::Trace &trace)
      : platform_(platform), trace_(trace) {}
  // Runs on early returns too, so a step with checks off also hands its buffers back. The trace is
  // moved from here and must not be read afterwards.
  ~TraceReturn() { platform_.recycle(std::move(trace_)); }
  TraceReturn(const TraceReturn &) = delete;
  TraceReturn &operator=(const TraceReturn &) = delete;

 private:
  hwmsim::Platform &platform_;
  hwmsim::Trace &trace_;
};

}  // namespace

// The blank profile is a starting state; run resets the platform to the board of each case before
// its first step. With checks off the steps still drive the provider, but their results are not
// judged, except that a runaway wait still fails.
CaseRunner::CaseRunner(Checks checks)
    : checked_(checks == Checks::on), platform_(hwmsim::blank_profile()) {}

// Clears what an earlier case could have left: the board, the context for custom requests, the
// custom catalogue and the model of the lookup cache. The outcome of a case therefore does not
// depend on the cases before it. The case is kept by pointer, because load, init and check_call
// read the host statuses from it, so it must live until run returns.
void CaseRunner::run(const Case &fuzz_case) {
  case_ = &fuzz_case;
  platform_.reset(fuzz_case.board);
  std::memset(custom_context_.get(), 0, sizeof *custom_context_);
  custom_ = CustomCatalogue{};
  cache_.clear();
  // The index is a member rather than a local so that fail can name the step being run.
  for (step_index_ = 0; step_index_ < fuzz_case.steps.size(); step_index_++) {
    run_step(fuzz_case.steps[step_index_]);
  }
}

// Ends the process and does not return to its caller. Checks depend on that: code after a failed
// test may dereference pointers or use values that the test has just ruled valid.
void CaseRunner::fail(const std::string &what) const {
  std::fprintf(stderr, "fuzz: step %zu: %s\n", step_index_, what.c_str());
  std::abort();
}

void CaseRunner::run_step(const Step &step) {
  switch (step.op) {
    case Op::load:
      load();
      break;
    case Op::init:
      init();
      break;
    case Op::read:
      request(HWM_HOOK_READ, step);
      break;
    case Op::write:
      request(HWM_HOOK_WRITE, step);
      break;
    case Op::call:
      request(step.slot, step);
      break;
    case Op::poke_board:
      // The cast keeps the low byte of the step's value, so 0x1FF is poked as 0xFF.
      platform_.poke(step.space, step.reg, static_cast<uint8_t>(step.value), step.ldn);
      break;
    // The two index-addressed register spaces have 256 bytes and other spaces are treated as
    // kWindowBytes long. Offsets wrap at that size: four bytes from register 0xFE of the port
    // monitor go to 0xFE, 0xFF, 0x00 and 0x01.
    case Op::fill_board: {
      uint32_t size =
          step.space == Board::Space::port_monitor || step.space == Board::Space::handshake
              ? 0x100
              : hwmsim::kWindowBytes;
      for (std::size_t i = 0; i < step.bytes.size(); i++) {
        platform_.poke(step.space, static_cast<uint32_t>((step.reg + i) % size), step.bytes[i]);
      }
      break;
    }
    case Op::poke_context:
      platform_.poke(step.field, step.value);
      break;
    case Op::round_trip:
      round_trip(step.id);
      break;
    case Op::custom_request:
      custom_request(step);
      break;
  }
}

// The entry point must return success when the host PPI is found and EFI_UNSUPPORTED for any error
// in finding it, whichever error the board gives. Both sides are compared in the IA-32 form of the
// status.
void CaseRunner::load() {
  hwmsim::StepResult result = platform_.load();
  TraceReturn trace_return(platform_, result.trace);
  if (!checked_) {
    return;
  }
  check_violations(result.trace);
  // A load is expected to leave the lookup cache empty. The model is cleared before check_cache,
  // which then fails on any slot still holding the marker.
  cache_.clear();
  bool host_found = !EFI_ERROR(hwmsim::to_native_status(case_->board.host.host_ppi));
  if (result.status != hwmsim::to_ia32_status(host_found ? EFI_SUCCESS : EFI_UNSUPPORTED)) {
    fail("the entry point returned " + hwmsim::status_name(*result.status));
  }
  check_cache();
}

void CaseRunner::init() {
  // Taken before the call, so the checks below go by the function that was in the slot when the
  // step began, even if the call changes the table.
  HWM_HOOK hook = platform_.host_context().Hooks[HWM_HOOK_INIT];
  hwmsim::StepResult result = platform_.init();
  TraceReturn trace_return(platform_, result.trace);
  if (!checked_) {
    return;
  }
  check_violations(result.trace);
  // The status and the ready flag are judged when the slot held the provider's own init hook. With
  // anything else in the slot, the step is held to the violation and cache checks alone.
  if (hook == HwmInitHook) {
    if (result.status != case_->board.host.install_ppi) {
      fail("the init hook returned " + hwmsim::status_name(*result.status) +
           ", not the status of InstallPpi");
    }
    // Tested whatever the status was: a failing InstallPpi is passed on to the caller, but the
    // provider must still mark itself ready.
    if ((platform_.host_context().ProviderFlags & HWM_PROVIDER_READY) == 0) {
      fail("the init hook left HWM_PROVIDER_READY clear");
    }
  }
  check_cache();
}

// The trace is handed back after check_call has read it, when trace_return goes out of scope.
void CaseRunner::request(unsigned slot, const Step &step) {
  HookCall result = call(slot, step.id, step.value, step.scale);
  TraceReturn trace_return(platform_, result.trace);
  check_call(result, step.id, step.value, step.scale);
}

// Calls whatever function the slot holds and keeps byte copies of the request from before and
// after. It judges nothing itself, so that round_trip can collect the window writes between the
// call and its checks. The slot must be a valid index into Hooks.
CaseRunner::HookCall CaseRunner::call(unsigned slot, int32_t id, uint64_t value, uint32_t scale) {
  HookCall result;
  HWM_HOST_CONTEXT &context = platform_.host_context();
  result.hook = context.Hooks[slot];
  HWM_SENSOR_REQUEST request;
  // Fills the whole record, including reserved fields and any padding, so that a later memcmp of
  // all its bytes is meaningful and shows a stray write anywhere in it.
  std::memset(&request, kRequestFill, sizeof request);
  request.SensorId = id;
  request.Value = value;
  request.Scale = scale;
  std::memcpy(result.before.data(), &request, sizeof request);
  // An empty slot is not called. The two copies of the request are then equal and the trace stays
  // as constructed, and check_call has no hook-specific test for it.
  if (result.hook != nullptr) {
    try {
      result.trace = platform_.capture([&] { result.status = result.hook(&context, &request); });
    } catch (const hwmsim::RunawayWait &runaway) {
      // This failure does not depend on checked_, because the call did not finish and leaves no
      // result to carry on with.
      fail(std::string("a wait ran away although the TSC keeps every wait short: ") +
           runaway.what());
    }
  }
  std::memcpy(&result.after, &request, sizeof request);
  return result;
}

// Chooses the rules by the function that was called, not by the slot number, since a call step can
// name any slot. check_cache comes last because check_request_hook first updates the model that it
// compares against.
void CaseRunner::check_call(const HookCall &call, int32_t id, uint64_t value, uint32_t scale) {
  if (!checked_) {
    return;
  }
  check_violations(call.trace);
  bool untouched = std::memcmp(call.before.data(), &call.after, sizeof call.after) == 0;
  if (call.hook == HwmReadHook || call.hook == HwmWriteHook) {
    check_request_hook(call, id, value, scale);
  } else if (call.hook == HwmInitHook) {
    // All hooks share one signature, so the init hook can be reached with a request. It must then
    // act as an ordinary init: return the status of InstallPpi and leave the record alone.
    if (call.status != hwmsim::to_native_status(case_->board.host.install_ppi) || !untouched) {
      fail("the init hook called with a request returned " +
           hwmsim::status_name_native(call.status) + " or wrote the request");
    }
  } else if (call.hook != nullptr) {
    if (call.hook != static_cast<HWM_HOOK>(HwmUnsupportedHook)) {
      fail("a hook slot holds a function the provider does not install");
    }
    // Refusing means three things together: EFI_UNSUPPORTED, an unchanged record and no hardware
    // access at all.
    if (call.status != EFI_UNSUPPORTED || !untouched || !call.trace.accesses.empty()) {
      fail("HwmUnsupportedHook did more than refuse");
    }
  }
  check_cache();
}

// Judges one call of the read or write hook in the order of its effects: status, request record,
// context, catalogue lookup, then hardware accesses. It also moves the cache model forward, so it
// must run once for each call, in call order.
void CaseRunner::check_request_hook(const HookCall &call, int32_t id, uint64_t value,
                                    uint32_t scale) {
  const HWM_HOST_CONTEXT &context = platform_.host_context();
  bool reads = call.hook == HwmReadHook;
  bool untouched = std::memcmp(call.before.data(), &call.after, sizeof call.after) == 0;
  const char *kind = reads ? "read" : "write";
  auto request = [&] { return request_name(kind, id); };

  if (call.status != EFI_SUCCESS && call.status != EFI_UNSUPPORTED) {
    fail(request() + " returned " + hwmsim::status_name_native(call.status));
  }
  // A successful read is the one case in which the record may change. A write must leave it alone
  // even when it succeeds.
  if ((call.status != EFI_SUCCESS || !reads) && !untouched) {
    fail(request() + " returned " + hwmsim::status_name_native(call.status) +
         " and changed the request record");
  }
  // Builds the expected record from the bytes before the call, replacing Value and Scale with
  // those of the context. Comparing whole records also proves that the id and the fill pattern
  // survived.
  if (reads && call.status == EFI_SUCCESS) {
    HWM_SENSOR_REQUEST expected;
    std::memcpy(&expected, call.before.data(), sizeof expected);
    expected.Value = context.Value;
    expected.Scale = context.Scale;
    if (std::memcmp(&expected, &call.after, sizeof expected) != 0) {
      fail(request() + " left the request record other than {id, reserved, Value, Scale}");
    }
  }
  // Holds for refused writes too: the value and scale are expected in the context before it is
  // known whether the id can be served.
  if (!reads && (context.Value != value || context.Scale != scale)) {
    fail(request() + " did not leave the request's value and scale in the context");
  }
  if (context.Current.SensorId != id) {
    fail(request() + " left Current.SensorId " + std::to_string(context.Current.SensorId));
  }

  const HWM_SENSOR_ENTRY *entry = catalogue_entry(id);
  // An unknown id must be refused without touching hardware. Returning here also leaves the cache
  // model as it was, so check_cache will fail if the provider cached the id.
  if (entry == nullptr) {
    if (call.status != EFI_UNSUPPORTED || !call.trace.accesses.empty()) {
      fail(request() + ", an id outside the catalogue, returned " +
           hwmsim::status_name_native(call.status) + " with " +
           std::to_string(call.trace.accesses.size()) + " trace lines");
    }
    return;
  }

  // Every catalogue id has one detector that always succeeds: the lookup
  // resolves it, from the cache or into a slot.
  if (context.Current.Marker != HWM_LOOKUP_MARKER || context.Current.Entry != entry) {
    fail(request() + " did not resolve the id into Current");
  }
  // Mirrors the provider's replacement rule. An id already present changes nothing, a new one
  // takes the next free slot, and once the slots are full each new id replaces slot 0. Two new ids
  // in a row on a full cache thus both land in slot 0, and the second evicts the first. This
  // happens even when the request itself was refused, since the lookup had already resolved the
  // id.
  if (std::find(cache_.begin(), cache_.end(), id) == cache_.end()) {
    if (cache_.size() < HWM_LOOKUP_CACHE_SLOTS) {
      cache_.push_back(id);
    } else {
      cache_[0] = id;
    }
  }
  const auto attributes = context.Current.Variant->Attributes;
  check_family(call.trace, HWM_ATTR_FAMILY(attributes), HWM_ATTR_KIND(attributes), !reads, kind,
               id);
  // A kind that the kind table says this hook does not serve is refused.
  const HWM_KIND_INFO *info = HwmFindKind(HWM_ATTR_KIND(context.Current.Variant->Attributes));
  // The rule runs one way. Success on a kind that the table does not serve is an error, while a
  // refusal of a served kind is accepted here.
  if (call.status == EFI_SUCCESS &&
      (info == nullptr || (reads ? info->Readable : info->Writable) == 0)) {
    fail(request() + " succeeded on a kind that the kind table says it does not serve");
  }
}

void CaseRunner::check_violations(const hwmsim::Trace &trace) {
  for (const hwmsim::Access &access : trace.accesses) {
    if (access.violation != hwmsim::Violation::none && access.violation != kAllowedViolation) {
      std::string violation;
      hwmsim::append_violation(violation, access);
      fail("violation " + violation);
    }
  }
}

// Compares the provider's cache with cache_, slot by slot. The position of an id in cache_ is the
// slot it must occupy, so the order matters as well as the set of ids.
void CaseRunner::check_cache() {
  if (!checked_) {
    return;
  }
  const HWM_HOST_CONTEXT &context = platform_.host_context();
  for (std::size_t slot = 0; slot < HWM_LOOKUP_CACHE_SLOTS; slot++) {
    const HWM_LOOKUP_SLOT &cached = context.LookupCache[slot];
    auto where = [slot] { return "cache slot " + std::to_string(slot); };
    // A slot past those in use may hold any bytes except the marker, which is what makes a slot
    // count as filled.
    if (slot >= cache_.size()) {
      if (cached.Marker == HWM_LOOKUP_MARKER) {
        fail(where() + " holds the marker beyond the " + std::to_string(cache_.size()) +
             " slots in use");
      }
      continue;
    }
    // Not null here: check_request_hook adds an id to cache_ after finding its catalogue entry.
    const HWM_SENSOR_ENTRY *entry = catalogue_entry(cache_[slot]);
    if (cached.Marker != HWM_LOOKUP_MARKER || cached.SensorId != cache_[slot]) {
      fail(where() + " holds id " + std::to_string(cached.SensorId) + ", not " +
           std::to_string(cache_[slot]));
    }
    // The first detector is the expected one because every catalogue id has a single detector that
    // succeeds.
    if (cached.Entry != entry || cached.VariantList != entry->VariantList ||
        cached.Detector != entry->DetectorList[0]) {
      fail(where() + " does not hold the catalogue records of id " + std::to_string(cache_[slot]));
    }
  }
}

namespace {

// The families with a kind table, and the spaces every request of each may
// reach whatever its kind.
struct FamilyKinds {
  uint8_t family;
  const HWM_FAMILY_KIND *rows;
  std::size_t count;
  // Bits that are granted even when the kind has no row, or when its row lacks the function for
  // the requested direction.
  uint8_t request_spaces;
};
constexpr FamilyKinds kFamilyKinds[] = {
    {HWM_FAMILY_PORT_INDEXED, mHwmPortKinds, std::size(mHwmPortKinds), HWM_PORT_REQUEST_SPACES},
    {HWM_FAMILY_MMIO_WINDOW, mHwmMmioKinds, std::size(mHwmMmioKinds), HWM_MMIO_REQUEST_SPACES},
};

// The spaces a request of this family and kind may reach: those of every
// request of the family, and those of the kind's row when the row has the
// hook's reader or writer.
uint8_t allowed_spaces(uint8_t family, uint8_t kind, bool writes) {
  for (const FamilyKinds &table : kFamilyKinds) {
    if (table.family != family) {
      continue;
    }
    // Starts from the spaces common to the family and adds those of matching rows. A write to a
    // kind whose row has a reader but no writer therefore gets the common spaces alone.
    uint8_t spaces = table.request_spaces;
    for (std::size_t i = 0; i < table.count; i++) {
      const HWM_FAMILY_KIND &row = table.rows[i];
      if (row.Kind == kind && (writes ? row.Write != nullptr : row.Read != nullptr)) {
        spaces |= row.Spaces;
      }
    }
    return spaces;
  }
  // No spaces for a family without a table, so check_family rejects any access made for it.
  return 0;
}

// The space one access reaches, 0 for none of them.
uint8_t space_of(const hwmsim::Access &access) {
  using hwmsim::AccessKind;
  uint32_t where = access.where;
  switch (access.kind) {
    case AccessKind::port_in:
    case AccessKind::port_out:
      // The index and data ports count as the same space, so selecting a register already needs
      // the permission that reading or writing it does.
      if (where == HWM_PORT_INDEX || where == HWM_PORT_DATA) {
        return HWM_SPACE_PORT_MONITOR;
      }
      if (where == HWM_HANDSHAKE_INDEX || where == HWM_HANDSHAKE_DATA) {
        return HWM_SPACE_HANDSHAKE;
      }
      return where == HWM_SIO_INDEX_PORT || where == HWM_SIO_DATA_PORT ? HWM_SPACE_SUPER_IO : 0;
    case AccessKind::load:
    case AccessKind::store:
      // One unsigned comparison covers both ends of the window. An address below the base wraps to
      // a very large difference: one byte below gives 0xFFFFFFFF in 32 bits, which is not less
      // than the window size.
      if (where - HWM_PORT_WINDOW_BASE < hwmsim::kWindowBytes) {
        return HWM_SPACE_PORT_WINDOW;
      }
      return where - HWM_MMIO_WINDOW_BASE < hwmsim::kWindowBytes ? HWM_SPACE_MMIO_WINDOW : 0;
    // Both instructions count as use of the time-stamp counter, so a kind allowed to read it may
    // also execute CPUID.
    case AccessKind::cpuid:
    case AccessKind::rdtsc:
      return HWM_SPACE_TSC;
    default:
      return 0;
  }
}

}  // namespace

// A request touches only the spaces its family's kind table gives its kind
// (family 5 has none and touches nothing). A family-7 request ends with the
// window released.
void CaseRunner::check_family(const hwmsim::Trace &trace, uint8_t family, uint8_t kind, bool writes,
                              const char *what, int32_t id) {
  const uint8_t allowed = allowed_spaces(family, kind, writes);
  for (const hwmsim::Access &access : trace.accesses) {
    // An access that belongs to no known space has the value 0 and fails here whatever the request
    // is allowed.
    if ((space_of(access) & allowed) == 0) {
      fail(request_name(what, id) + " of family " + std::to_string(family) + " and kind " +
           std::to_string(kind) + " made the access \"" + hwmsim::trace_line(trace, access) + "\"");
    }
  }
  // Applies to refused requests as well: whichever way the request ended, the window must have
  // been given back.
  if (family == HWM_FAMILY_MMIO_WINDOW) {
    check_window_released();
  }
}

void CaseRunner::check_window_released() {
  uint8_t handshake = platform_.board().peek(Board::Space::handshake, HWM_HANDSHAKE_REGISTER);
  uint8_t arbitration =
      platform_.board().peek(Board::Space::sio, HWM_SIO_REG_F3, HWM_SIO_LDN_WINDOW);
  // Both bits are set when the window is free, so one clear bit is enough to mean that it is still
  // held. Testing both catches a release that undid half of the arbitration.
  if ((handshake & HWM_HANDSHAKE_REQUEST) == 0 || (arbitration & HWM_SIO_F3_WINDOW_RELEASED) == 0) {
    fail("a family-7 request ended with the window held (handshake " + hwmsim::hex(handshake, 2) +
         ", register " + hwmsim::hex(HWM_SIO_REG_F3, 2) + " " + hwmsim::hex(arbitration, 2) + ")");
  }
}

// Records the byte each store replaced, under the window and offset. emplace leaves an existing
// key alone, so the first value noted stays: if the read changes a byte from 0x10 to 0x20 and the
// write then makes it 0x30, the map still says 0x10.
void CaseRunner::note_window_writes(WindowBytes &original) {
  for (const Board::WindowWrite &write : platform_.board().window_writes()) {
    original.emplace(std::make_pair(write.space == Board::Space::mmio, write.offset), write.before);
  }
}

// A fan-control block read and written back leaves both windows as they
// were, except what each family's write sets on purpose: the port-indexed
// update bit, and the memory-mapped entry's gate bits and byte 6 when byte 2
// is 0. Only stores change a window, so only the bytes the two calls stored
// to, and those set on purpose, are compared.
void CaseRunner::round_trip(int32_t id) {
  const HWM_SENSOR_ENTRY *entry = catalogue_entry(id);
  // An id outside the catalogue has no entry, hence the null test. Its read is still made and
  // checked below, but no write follows.
  bool fan_control =
      entry != nullptr && HWM_ATTR_KIND(entry->VariantList[0]->Attributes) == HWM_KIND_FAN_CONTROL;
  WindowBytes original;
  HookCall read = call(HWM_HOOK_READ, id, 0, 0);
  // Noted before anything else can run on the platform, so that stores made by the read itself are
  // also compared with the state before the round trip.
  note_window_writes(original);
  check_call(read, id, 0, 0);
  platform_.recycle(std::move(read.trace));
  const HWM_HOST_CONTEXT &context = platform_.host_context();
  // There is no block to write back unless the provider's own read hook served a fan-control id. A
  // slot holding another function ends the step here too.
  if (!fan_control || read.hook != HwmReadHook || read.status != EFI_SUCCESS) {
    return;
  }
  // Bound before the write, so it keeps naming the variant that produced the block even if the
  // write sets Current anew.
  const HWM_SENSOR_VARIANT &variant = *context.Current.Variant;
  uint64_t block = read.after.Value;
  // Made with checks off as well, so both modes drive the provider through the same calls.
  HookCall write = call(HWM_HOOK_WRITE, id, block, 0);
  TraceReturn write_return(platform_, write.trace);
  note_window_writes(original);
  check_call(write, id, block, 0);
  if (!checked_) {
    return;
  }
  if (write.status != EFI_SUCCESS) {
    fail("writing back the block of id " + std::to_string(id) + " was refused");
  }

  // Each byte set on purpose: AND mask, then OR mask, over what it held.
  struct Change {
    bool mmio;
    uint32_t offset;
    // The new byte is (old & keep) | set. A keep of 0xFF preserves every bit, and a set of 0 adds
    // none.
    uint8_t keep;
    uint8_t set;
  };
  std::vector<Change> changes;
  if (HWM_ATTR_FAMILY(variant.Attributes) == HWM_FAMILY_PORT_INDEXED) {
    // Sets bit 0 and keeps the rest: 0x40 is expected to become 0x41.
    changes.push_back({false, HWM_PORT_FAN_UPDATE, 0xFF, 0x01});
  } else {
    const HWM_MMIO_FAN_MAP_ENTRY &fan = mmio_fan_entry(variant.Channel);
    changes.push_back({true, fan.GateRegister, 0xFF, fan.GateMask});
    // Byte 2 is bits 16 to 23 of the block. For 0x51234 it is 0x05 and byte 6 must come back
    // unchanged; for 0x1234 it is 0, and the low five bits of the byte 6 register must be clear,
    // so 0xBF becomes 0xA0. An entry without a byte 2 register is exempt.
    if (fan.Byte2Register != HWM_REGISTER_ABSENT && ((block >> 16) & 0xFF) == 0) {
      changes.push_back({true, fan.Byte6Register, 0xE0, 0x00});
    }
  }
  auto now = [&](bool mmio, uint32_t offset) {
    return platform_.board().peek(mmio ? Board::Space::mmio : Board::Space::port_window, offset);
  };
  // A byte set on purpose but not stored to held what it holds now.
  for (const Change &change : changes) {
    // Has no effect on a byte that was stored to, whose earlier value is already in the map. For
    // the others the current value is the original one, and a required bit that was not set then
    // shows up as a mismatch.
    original.emplace(std::make_pair(change.mmio, change.offset), now(change.mmio, change.offset));
  }
  for (const auto &[where, before] : original) {
    const auto &[mmio, offset] = where;
    uint8_t wanted = before;
    // Changes to the same byte accumulate in list order, so one register may be named by more than
    // one of them.
    for (const Change &change : changes) {
      if (change.mmio == mmio && change.offset == offset) {
        wanted = static_cast<uint8_t>((wanted & change.keep) | change.set);
      }
    }
    uint8_t after = now(mmio, offset);
    if (after != wanted) {
      fail("block " + hwmsim::hex(block, 16) + " of id " + std::to_string(id) +
           " written back left " + (mmio ? "mmio " : "port_window ") + hwmsim::hex(offset, 4) +
           " at " + hwmsim::hex(after, 2) + ", not " + hwmsim::hex(wanted, 2));
    }
  }
}

// Builds the detector list and returns the index of the first detector that accepts, which is the
// one the provider must take. No value means that every detector refuses, or that there are none.
std::optional<std::size_t> CaseRunner::build_custom_detectors(const Step &step) {
  CustomCatalogue &catalogue = custom_;
  std::optional<std::size_t> taken;
  for (std::size_t i = 0; i < step.detectors.size(); i++) {
    uint8_t form = step.detectors[i];
    // One byte gives both choices: the kDetectorRefuses bit picks the detector, and the whole
    // byte, that bit included, modulo kConversionCount picks the conversion.
    catalogue.detectors[i] = {
        (form & kDetectorRefuses) ? RefusingDetect : static_cast<HWM_DETECT>(HwmSucceed),
        kConversions[form % kConversionCount]};
    catalogue.detector_list[i] = &catalogue.detectors[i];
    if (!taken && (form & kDetectorRefuses) == 0) {
      taken = i;
    }
  }
  // The null pointer ends the list, so detector_list needs room for one element more than the step
  // has detectors.
  catalogue.detector_list[step.detectors.size()] = nullptr;
  return taken;
}

// The list ends at the shared end record, or earlier at a variant whose
// channel is the end mark.
std::optional<std::size_t> CaseRunner::build_custom_variants(const Step &step) {
  // Works out the expected choice while building. For key 3, a first variant wanting at least 5 is
  // passed over, and a second wanting at most 9 is taken, giving index 1.
  CustomCatalogue &catalogue = custom_;
  std::optional<std::size_t> taken;
  bool ended = false;
  for (std::size_t i = 0; i < step.variants.size(); i++) {
    const VariantForm &form = step.variants[i];
    // custom_ lasts for the whole case, so fields that are not assigned below would otherwise keep
    // the values of an earlier custom step.
    catalogue.variants[i] = HWM_SENSOR_VARIANT{};
    catalogue.variants[i].Channel = form.channel;
    catalogue.variants[i].Attributes =
        HWM_ATTRIBUTES(form.family, form.kind, form.match_mode, HWM_CLASS_VOLTAGE);
    catalogue.variants[i].SelectThreshold = form.threshold;
    catalogue.variant_list[i] = &catalogue.variants[i];
    // Updated before the match test, so the variant carrying the end mark cannot be taken either.
    // Later variants are still built and listed, which lets check_custom_resolution catch a lookup
    // that runs past the end.
    ended = ended || form.channel == HWM_VARIANT_LIST_END;
    if (!ended && !taken && variant_taken(form, step.variant_key)) {
      taken = i;
    }
  }
  catalogue.variant_list[step.variants.size()] = &mHwmVariantListEnd;
  return taken;
}

// Makes a one-entry index followed by its end row. The result points into custom_ and is good
// until the next custom step rebuilds it.
const HWM_CATALOGUE_INDEX *CaseRunner::build_custom_index(int32_t id) {
  CustomCatalogue &catalogue = custom_;
  catalogue.entry = {catalogue.detector_list.data(), catalogue.variant_list.data(), nullptr};
  catalogue.index[0] = {id, &catalogue.entry};
  catalogue.index[1] = {HWM_SENSOR_ID_LIMIT, nullptr};
  // Starting at the end row makes the index look empty, which is how an id outside the range is
  // given a catalogue without it.
  return custom_listed(id) ? &catalogue.index[0] : &catalogue.index[1];
}

// Calls the serving functions directly instead of going through a hook, since they accept an
// index. It uses a context of its own, which leaves the platform's lookup cache, and so cache_,
// unaffected.
CaseRunner::HookCall CaseRunner::serve_custom(const Step &step, const HWM_CATALOGUE_INDEX *index) {
  HookCall result;
  HWM_HOST_CONTEXT &context = *custom_context_;
  // The catalogue is rebuilt in place for each custom step. A slot filled by an earlier step with
  // the same id would point at records whose contents have since changed, and would bypass the
  // search being tested.
  std::memset(context.LookupCache, 0, sizeof context.LookupCache);
  context.VariantKey = step.variant_key;
  HWM_SENSOR_REQUEST request;
  std::memset(&request, kRequestFill, sizeof request);
  request.SensorId = step.id;
  request.Value = step.value;
  request.Scale = step.scale;
  std::memcpy(result.before.data(), &request, sizeof request);
  result.trace = platform_.capture([&] {
    result.status = step.writes ? HwmServeWrite(&context, &request, index)
                                : HwmServeRead(&context, &request, index);
  });
  std::memcpy(&result.after, &request, sizeof request);
  return result;
}

// What any custom request must leave: a status of success or refusal, the
// request record untouched unless a read succeeded (which copies Value and
// Scale into it), and a write's value and scale in the context.
void CaseRunner::check_custom_request(const Step &step, const HookCall &call) {
  const HWM_HOST_CONTEXT &context = *custom_context_;
  const HWM_SENSOR_REQUEST &request = call.after;
  auto what = [&] { return request_name(custom_kind(step), step.id); };
  bool untouched = std::memcmp(call.before.data(), &request, sizeof request) == 0;
  if (call.status != EFI_SUCCESS && call.status != EFI_UNSUPPORTED) {
    fail(what() + " returned " + hwmsim::status_name_native(call.status));
  }
  if ((call.status != EFI_SUCCESS || step.writes) && !untouched) {
    fail(what() + " returned " + hwmsim::status_name_native(call.status) +
         " and changed the request");
  }
  if (!step.writes && call.status == EFI_SUCCESS &&
      (request.Value != context.Value || request.Scale != context.Scale)) {
    fail(what() + " did not copy Value and Scale into the request");
  }
  if (step.writes && (context.Value != step.value || context.Scale != step.scale)) {
    fail(what() + " did not leave the request's value and scale in the context");
  }
}

// A request is served only through a listed id, a detector that succeeds, a
// variant that the key takes and a family with an operations table; it then
// took that detector and variant and touched only its family's hardware.
void CaseRunner::check_custom_resolution(const Step &step, const HookCall &call,
                                         std::optional<std::size_t> detector,
                                         std::optional<std::size_t> variant) {
  const HWM_HOST_CONTEXT &context = *custom_context_;
  const char *kind = custom_kind(step);
  auto what = [&] { return request_name(kind, step.id); };
  // The order matters: variant is dereferenced after it is known to hold a value, and that value
  // is an index into step.variants.
  bool served = custom_listed(step.id) && detector && variant &&
                has_family_table(step.variants[*variant].family);
  if (!served) {
    if (call.status != EFI_UNSUPPORTED || !call.trace.accesses.empty()) {
      fail(what() + ", which no family serves, returned " +
           hwmsim::status_name_native(call.status) + " with " +
           std::to_string(call.trace.accesses.size()) + " trace lines");
    }
    return;
  }
  // Compares addresses, not contents, so taking another detector or variant with identical fields
  // still fails.
  if (context.Current.Detector != &custom_.detectors[*detector] ||
      context.Current.Variant != &custom_.variants[*variant]) {
    fail(what() + " did not take detector " + std::to_string(*detector) + " and variant " +
         std::to_string(*variant));
  }
  const auto attributes = custom_.variants[*variant].Attributes;
  // The status is not tested for a request that can be served: the family may still refuse it, but
  // its accesses must stay within what its kind allows.
  check_family(call.trace, HWM_ATTR_FAMILY(attributes), HWM_ATTR_KIND(attributes), step.writes,
               kind, step.id);
}

void CaseRunner::custom_request(const Step &step) {
  // The detector and variant lists are rebuilt along with the choice each should lead to, before
  // the provider runs. The expectation thus comes from the step alone and not from what the
  // provider did.
  std::optional<std::size_t> detector = build_custom_detectors(step);
  std::optional<std::size_t> variant = build_custom_variants(step);
  const HWM_CATALOGUE_INDEX *index = build_custom_index(step.id);
  HookCall call = serve_custom(step, index);
  TraceReturn trace_return(platform_, call.trace);
  if (!checked_) {
    return;
  }
  check_violations(call.trace);
  check_custom_request(step, call);
  check_custom_resolution(step, call, detector, variant);
}

}  // namespace hwmfuzz
