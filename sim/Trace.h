// The ordered record of one step: every access the provider made to the
// board and every call it made to the host, each a small fixed-size record
// appended to a buffer reserved ahead of the step. Nothing here is text;
// the trace lines and violation strings are produced by the formatter below,
// only where they are printed.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "HwmBase.h"

namespace hwmsim {

enum class AccessKind : uint8_t {
  port_in,       // in8: `where` the port, `value` the byte read
  port_out,      // out8: `where` the port, `value` the byte written
  load,          // rd8/rd16/rd32: `where` the address, `value` the value read
  store,         // wr8/wr16/wr32: `where` the address, `value` the value written
  cpuid,         // `where` the leaf; the registers returned in the detail
  rdtsc,         // `value` the TSC returned
  locate_ppi,    // `where` the IA32 status; the GUID in the detail
  install_ppi,   // `where` the IA32 status, `flag` set when the descriptor's
                 // Ppi is not NULL; the GUID and descriptor flags in the detail
  host_query,    // `where` the IA32 status, `value` the selector
  service_call,  // `flag` set when called with the service's context; the
                 // record's bytes in the detail
};

// The protocol check an access failed, if any. Its address is the access's
// `where`.
enum class Violation : uint8_t {
  none,
  window_not_held,
  window_not_granted,
  sio_not_in_config,
  unmapped,
  unmapped_port,
};

struct Access {
  AccessKind kind = AccessKind::port_in;
  // Bytes moved: 1 for a port, 1, 2 or 4 for memory; 0 otherwise.
  uint8_t width = 0;
  Violation violation = Violation::none;
  uint8_t flag = 0;
  // The port, address or CPUID leaf; the IA32 status of a host call.
  uint32_t where = 0;
  // The value moved; for a record with a detail, its index in Trace::details.
  uint64_t value = 0;
  // TSC reads made in the scenario before this record: the record happened
  // at virtual TSC `Trace::tsc_at(*this)`; an rdtsc record read exactly that.
  uint64_t tsc_reads = 0;
};
static_assert(sizeof(Access) == 24, "a step may hold ten million records");

// What a CPUID or host-call record carries beyond one number.
struct AccessDetail {
  // CPUID: EAX, EBX, ECX, EDX returned.
  std::array<uint32_t, 4> registers{};
  // LocatePpi, InstallPpi: the PPI's GUID; InstallPpi: the descriptor's flags.
  EFI_GUID guid{};
  uint32_t descriptor_flags = 0;
  // ServiceCall: the announcement record in memory order.
  std::array<uint8_t, 24> record{};
};

// The virtual time-stamp counter: the n-th read of a scenario returns
// start + n * step.
struct TscClock {
  uint64_t start = 0;
  uint64_t step = 0;
  // Reads made so far in the scenario.
  uint64_t reads = 0;
};

// Records a step's buffer holds before it first has to grow.
inline constexpr std::size_t kReservedAccesses = 256;

struct Trace {
  std::vector<Access> accesses;
  std::vector<AccessDetail> details;
  // Kept across clear(), so that every record, the host's included, is
  // placed in time.
  TscClock clock;

  // Starts a new step's record; the buffers keep their capacity.
  void clear() {
    accesses.clear();
    details.clear();
  }
  // Moves the step's records out; this trace goes on with the same clock
  // and a buffer as large as the step's: the buffers of `spare`, an earlier
  // step's trace that is no longer needed, or fresh ones.
  Trace take(Trace spare = {}) {
    Trace step;
    step.accesses.swap(accesses);
    step.details.swap(details);
    step.clock = clock;
    accesses.swap(spare.accesses);
    details.swap(spare.details);
    clear();
    accesses.reserve(std::max(kReservedAccesses, step.accesses.size()));
    return step;
  }
  // Appends `access`, stamped with the TSC reads so far.
  void append(Access access) {
    access.tsc_reads = clock.reads;
    accesses.push_back(access);
  }
  // Appends `access` with `detail` attached.
  void append(Access access, const AccessDetail &detail) {
    access.value = details.size();
    details.push_back(detail);
    append(access);
  }
  const AccessDetail &detail(const Access &access) const { return details.at(access.value); }
  uint64_t tsc_at(const Access &access) const {
    return clock.start + access.tsc_reads * clock.step;
  }
  bool has_violations() const {
    for (const Access &access : accesses) {
      if (access.violation != Violation::none) {
        return true;
      }
    }
    return false;
  }
};

// The trace line of one record: "in8 0x0b16 0x6e", "rdtsc 0x...", ...
void append_trace_line(std::string &out, const Trace &trace, const Access &access);
std::string trace_line(const Trace &trace, const Access &access);
// Every record's line, in order.
std::vector<std::string> trace_lines(const Trace &trace);

// The violation of a record, "window-not-granted 0xfc000020"; nothing for a
// record without one.
void append_violation(std::string &out, const Access &access);
// Every violation, in access order.
std::vector<std::string> violation_lines(const Trace &trace);

}  // namespace hwmsim
