// The text form of trace records: the one place that knows how a trace line
// and a violation read.
#include "Trace.h"

#include "Format.h"

namespace hwmsim {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// "0x" and exactly `digits` lower-case hex digits, as hex() gives, without
// a temporary string.
void append_hex(std::string &out, uint64_t value, int digits) {
  // Room for the prefix and 16 digits, the most a 64-bit value needs; `digits` must not exceed
  // that.
  char text[2 + 16];
  text[0] = '0';
  text[1] = 'x';
  // Fills from the right, lowest digit first. 0x2E with 4 digits gives 0x002e, while digits above
  // the requested count are dropped.
  for (int i = digits - 1; i >= 0; i--) {
    text[2 + i] = kHexDigits[value & 0xF];
    value >>= 4;
  }
  out.append(text, 2 + digits);
}

// Any width other than 1 or 2 counts as 32 bits. The trailing space separates the suffix from the
// address.
const char *width_suffix(uint8_t width) { return width == 1 ? "8 " : width == 2 ? "16 " : "32 "; }

const char *violation_name(Violation violation) {
  switch (violation) {
    case Violation::window_not_held:
      return "window-not-held ";
    case Violation::window_not_granted:
      return "window-not-granted ";
    case Violation::sio_not_in_config:
      return "sio-not-in-config ";
    case Violation::unmapped:
      return "unmapped ";
    case Violation::unmapped_port:
      return "unmapped-port ";
    case Violation::none:
      break;
  }
  return "";
}

}  // namespace

// Appends one record without a line end. CPUID, the PPI calls and ServiceCall keep their larger
// data in the trace's details, hence the `trace` parameter. write_record_list puts the text
// between quotes unescaped, so a new form must contain no quotes, backslashes or control
// characters.
void append_trace_line(std::string &out, const Trace &trace, const Access &access) {
  switch (access.kind) {
    case AccessKind::port_in:
    case AccessKind::port_out:
      out += access.kind == AccessKind::port_in ? "in8 " : "out8 ";
      append_hex(out, access.where, 4);
      out += ' ';
      append_hex(out, access.value, 2);
      return;
    case AccessKind::load:
    case AccessKind::store:
      out += access.kind == AccessKind::load ? "rd" : "wr";
      out += width_suffix(access.width);
      append_hex(out, access.where, 8);
      out += ' ';
      // Two digits per byte: a 4-byte load of 5 from 0x1000 reads "rd32 0x00001000 0x00000005", a
      // 1-byte one "rd8 0x00001000 0x05".
      append_hex(out, access.value, 2 * access.width);
      return;
    case AccessKind::cpuid:
      out += "cpuid ";
      append_hex(out, access.where, 8);
      for (uint32_t reg : trace.detail(access).registers) {
        out += ' ';
        append_hex(out, reg, 8);
      }
      return;
    case AccessKind::rdtsc:
      out += "rdtsc ";
      append_hex(out, access.value, 16);
      return;
    case AccessKind::locate_ppi:
      out += "LocatePpi ";
      out += guid_text(trace.detail(access).guid);
      out += ' ';
      out += status_name(access.where);
      return;
    case AccessKind::install_ppi: {
      const AccessDetail &detail = trace.detail(access);
      out += "InstallPpi ";
      append_hex(out, detail.descriptor_flags, 8);
      out += ' ';
      out += guid_text(detail.guid);
      out += access.flag != 0 ? " set " : " null ";
      out += status_name(access.where);
      return;
    }
    case AccessKind::host_query:
      out += "HostQuery ";
      out += std::to_string(access.value);
      out += ' ';
      out += status_name(access.where);
      return;
    case AccessKind::service_call:
      out += access.flag != 0 ? "ServiceCall context-ok 0x" : "ServiceCall context-wrong 0x";
      // The bytes follow a single 0x in memory order, two digits each, so 0x0a is written as 0a.
      for (uint8_t byte : trace.detail(access).record) {
        out += kHexDigits[byte >> 4];
        out += kHexDigits[byte & 0xF];
      }
      return;
  }
}

std::string trace_line(const Trace &trace, const Access &access) {
  std::string text;
  append_trace_line(text, trace, access);
  return text;
}

// Makes a string per access, so memory grows with the trace; write_record_list appends to its
// chunk instead.
std::vector<std::string> trace_lines(const Trace &trace) {
  std::vector<std::string> all;
  all.reserve(trace.accesses.size());
  for (const Access &access : trace.accesses) {
    all.push_back(trace_line(trace, access));
  }
  return all;
}

// Appends nothing for a record without a violation, so callers filter first to avoid empty
// entries.
void append_violation(std::string &out, const Access &access) {
  if (access.violation == Violation::none) {
    return;
  }
  out += violation_name(access.violation);
  // Port numbers have 16 bits and get 4 digits, memory addresses 8, matching the trace lines.
  bool port = access.kind == AccessKind::port_in || access.kind == AccessKind::port_out;
  append_hex(out, access.where, port ? 4 : 8);
}

std::vector<std::string> violation_lines(const Trace &trace) {
  std::vector<std::string> all;
  for (const Access &access : trace.accesses) {
    if (access.violation != Violation::none) {
      // The string is created in place and then filled, which saves a temporary.
      all.emplace_back();
      append_violation(all.back(), access);
    }
  }
  return all;
}

}  // namespace hwmsim
