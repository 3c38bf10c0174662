// Annotation of trace lines. The register names come from the families'
// kind rows, and those of the fan-control registers from the provider's own
// fan-control maps, so they name what the provider means to reach.
#include "TraceAnnotator.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>

#include "Board.h"
#include "BoardProfile.h"
#include "Format.h"
#include "SuperIoProtocol.h"
#include "host/HwmProvider.h"
#include "hw/HwmPrimitives.h"
#include "hw/HwmSuperIo.h"
#include "mmio_family/HwmMmioFanControl.h"
#include "mmio_family/HwmMmioKinds.h"
#include "port_family/HwmPortFanControl.h"
#include "port_family/HwmPortKinds.h"

namespace hwmsim {

namespace {

// Turns each access record into a sentence, by replaying the records against a small model of the
// devices. Writes to index ports and to the Super I/O set state in the annotator, and later data
// accesses are named from that state, so a skipped, repeated or reordered record makes the texts
// after it wrong. Both public methods go through meaning(), which picks a helper by access kind;
// only annotate() folds runs of TSC reads. The register names come from tables that are built
// once, on first use, and then only looked up.
constexpr std::size_t kRawColumn = 28;

using RegisterNames = std::map<uint32_t, std::string>;

std::string decimal(unsigned value) { return std::to_string(value); }

// A register can mean several things, so names are joined, not replaced: "a" and then "b" gives
// "a; b". The first name gets no separator.
void add_name(RegisterNames &names, uint32_t reg, const std::string &name) {
  std::string &entry = names[reg];
  entry += (entry.empty() ? "" : "; ") + name;
}

// One fan-control register's roles, channel by channel; channels with the
// same roles are shown as one range ("fanctl9-14 gate").
struct FanRoles {
  // Ordered by channel, which text() relies on to find neighbouring channels. The roles of a
  // channel keep the order in which they were added.
  std::map<unsigned, std::vector<std::string>> by_channel;

  void add(unsigned channel, const char *role) { by_channel[channel].push_back(role); }

  // Walks the channels in ascending order and grows a range while the next number follows directly
  // and its role list is equal, order included. Channels 0, 1 and 3, all with role "b0", give
  // "fanctl0-1 b0, fanctl3 b0", because the gap at 2 ends the first range.
  std::string text() const {
    std::vector<std::string> parts;
    auto it = by_channel.begin();
    while (it != by_channel.end()) {
      auto last = it;
      auto next = std::next(it);
      while (next != by_channel.end() && next->first == last->first + 1 &&
             next->second == it->second) {
        // Takes the channel just accepted as the end of the range and moves next on to the
        // following candidate.
        last = next++;
      }
      std::string roles;
      for (const std::string &role : it->second) {
        roles += (roles.empty() ? "" : "/") + role;
      }
      std::string channels = decimal(it->first);
      if (last != it) {
        channels += "-" + decimal(last->first);
      }
      parts.push_back("fanctl" + channels + " " + roles);
      // next is already the first channel outside the range, so no channel is shown twice or left
      // out.
      it = next;
    }
    std::string joined;
    for (const std::string &part : parts) {
      joined += (joined.empty() ? "" : ", ") + part;
    }
    return joined;
  }
};

// Runs after all map entries are collected, so that each register gets one text with its channels
// grouped, not one name per channel.
void add_fan_roles(RegisterNames &names, const std::map<uint32_t, FanRoles> &roles) {
  for (const auto &[reg, fan_roles] : roles) {
    add_name(names, reg, fan_roles.text());
  }
}

// The names a family's kind rows give the registers of one space; a register
// that several rows name alike keeps the name once.
template <std::size_t N>
void add_kind_names(RegisterNames &names, const HWM_FAMILY_KIND (&rows)[N], UINT8 space) {
  auto add_once = [&](uint32_t reg, const std::string &name) {
    // The lookup creates an empty entry for a new register, which add_name() then fills without a
    // separator.
    std::string &entry = names[reg];
    if (entry == name || entry.find("; " + name) != std::string::npos ||
        entry.rfind(name + "; ", 0) == 0) {
      return;
    }
    add_name(names, reg, name);
  };
  for (const HWM_FAMILY_KIND &row : rows) {
    for (const HWM_REGISTER_RULE &rule : row.Registers) {
      // Rules without a name have nothing to show. Rules of another space are left out because the
      // same register number can mean something else there.
      if (rule.Name == nullptr || rule.Space != space) {
        continue;
      }
      // The role carries its own leading space, so a rule without one leaves no trailing blank
      // after the name.
      std::string role = rule.Role == nullptr ? "" : std::string(" ") + rule.Role;
      // Without a RegisterOf function the rule stands for one fixed register, and its name gets no
      // channel number.
      if (rule.RegisterOf == nullptr) {
        add_once(rule.Register, rule.Name + role);
        continue;
      }
      // LastChannel is included. The counter is wider than the UINT8 passed to RegisterOf, so the
      // loop would end even with a last channel of 255.
      for (unsigned channel = rule.FirstChannel; channel <= rule.LastChannel; channel++) {
        add_once(rule.RegisterOf(static_cast<UINT8>(channel)), rule.Name + decimal(channel) + role);
      }
    }
  }
}

RegisterNames port_monitor_names() {
  RegisterNames names;
  add_kind_names(names, mHwmPortKinds, HWM_SPACE_PORT_MONITOR);
  return names;
}

RegisterNames port_window_names() {
  RegisterNames names;
  add_kind_names(names, mHwmPortKinds, HWM_SPACE_PORT_WINDOW);
  // Collected by register first, since several channels, or several fields of one channel, may
  // share a register.
  std::map<uint32_t, FanRoles> roles;
  for (const HWM_PORT_FAN_MAP_ENTRY &entry : mHwmPortFanControlMap) {
    const std::pair<UINT16, const char *> fields[] = {
        {entry.Byte0Register, "b0"},     {entry.Byte1Register, "b1"},  {entry.Byte2Register, "b2"},
        {entry.Byte3Register, "b3"},     {entry.WordRegister, "word"}, {entry.FlagRegister, "flag"},
        {entry.NibbleRegister, "b6/b7"},
    };
    for (const auto &[reg, role] : fields) {
      // A channel need not have every field; without this test the absent marker would be listed
      // as a register of its own.
      if (reg != HWM_REGISTER_ABSENT) {
        roles[reg].add(entry.Channel, role);
      }
    }
  }
  add_fan_roles(names, roles);
  return names;
}

RegisterNames mmio_names() {
  RegisterNames names;
  add_kind_names(names, mHwmMmioKinds, HWM_SPACE_MMIO_WINDOW);
  std::map<uint32_t, FanRoles> roles;
  for (const HWM_MMIO_FAN_MAP_ENTRY &entry : mHwmMmioFanControlMap) {
    const std::pair<UINT16, const char *> fields[] = {
        {entry.GateRegister, "gate"},        {entry.Byte0Register, "b0"},
        {entry.Byte1Register, "b1"},         {entry.Byte2Register, "b2"},
        {entry.Byte3Register, "b3"},         {entry.WordRegister, "word"},
        {entry.WordLowRegister, "word low"}, {entry.FlagRegister, "flag"},
        {entry.Byte6Register, "b6"},         {entry.Byte7Register, "b7"},
    };
    for (const auto &[reg, role] : fields) {
      if (reg != HWM_REGISTER_ABSENT) {
        roles[reg].add(entry.Channel, role);
      }
    }
  }
  // Added after the kind names, so a register with both shows its kind name first and the
  // fan-control roles behind it.
  add_fan_roles(names, roles);
  return names;
}

const RegisterNames &port_monitor_register_names() {
  // A function-local static: the table is built on the first call and stays valid until the
  // program ends, so callers may keep the reference.
  static const RegisterNames names = port_monitor_names();
  return names;
}

const RegisterNames &port_window_register_names() {
  static const RegisterNames names = port_window_names();
  return names;
}

const RegisterNames &mmio_register_names() {
  static const RegisterNames names = mmio_names();
  return names;
}

// " (in1)" for a named register, nothing otherwise.
std::string named(const RegisterNames &names, uint32_t reg) {
  // find() and not [], because a lookup must not add an entry for an unnamed register.
  auto found = names.find(reg);
  return found == names.end() ? "" : " (" + found->second + ")";
}

std::string compact_hex(uint64_t value) {
  // Room enough for any value: "0x", 16 digits and the terminator take 19 bytes.
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

bool same_guid(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::string guid_name(const EFI_GUID &guid) {
  if (same_guid(guid, gHwmHostPpiGuid)) {
    return "host interface PPI";
  }
  if (same_guid(guid, gHwmHostAuxPpiGuid)) {
    return "second host PPI";
  }
  if (same_guid(guid, gHwmProviderReadyPpiGuid)) {
    return "provider-ready PPI";
  }
  return "PPI " + guid_text(guid);
}

std::string memory_access(AccessKind kind, uint32_t address) {
  std::string verb = kind == AccessKind::load ? "read " : "write ";
  // One unsigned comparison checks both ends of the window: an address below the base wraps to a
  // huge difference and fails the test. The port window test below works the same way.
  if (address - HWM_MMIO_WINDOW_BASE < kWindowBytes) {
    uint32_t offset = address - HWM_MMIO_WINDOW_BASE;
    return "mmio monitor: " + verb + hex(offset, 3) + named(mmio_register_names(), offset);
  }
  if (address - HWM_PORT_WINDOW_BASE < kWindowBytes) {
    uint32_t offset = address - HWM_PORT_WINDOW_BASE;
    return "port window: " + verb + hex(offset, 4) + named(port_window_register_names(), offset);
  }
  return "unmapped memory";
}

// The register that arbitrates the memory-mapped window, as the texts show it.
std::string handshake_register() { return "handshake " + hex(HWM_HANDSHAKE_REGISTER, 2); }

// Lines the meanings up at kRawColumn: a raw text of 10 characters gets 18 spaces. From 26
// characters on it gets two, so a long line pushes its meaning to the right but never touches it.
std::string with_meaning(const std::string &raw, const std::string &meaning) {
  std::string padded = raw;
  padded.append(raw.size() + 2 > kRawColumn ? 2 : kRawColumn - raw.size(), ' ');
  return padded + meaning;
}

}  // namespace

// The end is exclusive, so end minus begin is the number of reads, and 0 when the record at begin
// is of another kind.
std::size_t tsc_run_end(const std::vector<Access> &accesses, std::size_t begin) {
  std::size_t end = begin;
  while (end < accesses.size() && accesses[end].kind == AccessKind::rdtsc) {
    end++;
  }
  return end;
}

std::vector<std::string> TraceAnnotator::annotate(const Trace &trace) {
  std::vector<std::string> annotated;
  const std::vector<Access> &accesses = trace.accesses;
  for (std::size_t i = 0; i < accesses.size();) {
    const Access &access = accesses[i];
    if (access.kind != AccessKind::rdtsc) {
      annotated.push_back(with_meaning(trace_line(trace, access), meaning(trace, access)));
      i++;
      continue;
    }
    // The record at i is a TSC read, so end is at least i + 1 and the loop always advances.
    std::size_t end = tsc_run_end(accesses, i);
    if (end - i == 1) {
      annotated.push_back(with_meaning(trace_line(trace, access), "TSC read"));
    } else {
      // With reads at records 3 to 7, end is 8: the line says "wait 5 x rdtsc" and the interval
      // runs from the value of record 3 to that of record 7.
      annotated.push_back(with_meaning("wait " + std::to_string(end - i) + " x rdtsc",
                                       wait(access.value, accesses[end - 1].value)));
    }
    i = end;
  }
  return annotated;
}

// Advances the same device state as annotate(), so a record given to both would be applied twice.
std::string TraceAnnotator::record_meaning(const Trace &trace, const Access &access) {
  return access.kind == AccessKind::rdtsc ? "TSC read" : meaning(trace, access);
}

std::string TraceAnnotator::meaning(const Trace &trace, const Access &access) {
  // Ports use the low 16 bits of the address and the low 8 bits of the value; the memory and CPUID
  // cases take the full address from the record.
  uint16_t port = static_cast<uint16_t>(access.where);
  uint8_t byte = static_cast<uint8_t>(access.value);
  switch (access.kind) {
    case AccessKind::port_in:
      return port_in(port, byte);
    case AccessKind::port_out:
      return port_out(port, byte);
    case AccessKind::load:
    case AccessKind::store:
      return memory_access(access.kind, access.where);
    case AccessKind::cpuid:
      return cpuid(access, trace.detail(access));
    case AccessKind::locate_ppi:
      return "PEI: locate the " + guid_name(trace.detail(access).guid);
    case AccessKind::install_ppi:
      return "PEI: install the " + guid_name(trace.detail(access).guid);
    case AccessKind::host_query:
      return "host: query its service for the announcement";
    case AccessKind::service_call:
      return "host: announcement record";
    // Both callers deal with TSC reads before they get here, so the empty text is not used for
    // them.
    case AccessKind::rdtsc:
      break;
  }
  return "";
}

std::string TraceAnnotator::port_in(uint16_t port, uint8_t value) {
  switch (port) {
    case HWM_PORT_INDEX:
      return "port monitor: index";
    case HWM_PORT_DATA:
      // A data access carries no register number; it is named by the last index written, or 0
      // before the first such write.
      return "port monitor: read " + hex(monitor_index_, 2) +
             named(port_monitor_register_names(), monitor_index_);
    case HWM_HANDSHAKE_INDEX:
      return "handshake: index";
    case HWM_HANDSHAKE_DATA:
      if (handshake_index_ != HWM_HANDSHAKE_REGISTER) {
        return "handshake: read " + hex(handshake_index_, 2);
      }
      // Ready is tested first, so a value with both bits set reads as ready. The request bit only
      // tells apart the two cases that are not ready.
      if ((value & HWM_HANDSHAKE_READY) != 0) {
        return handshake_register() + ": ready";
      }
      return handshake_register() +
             ((value & HWM_HANDSHAKE_REQUEST) != 0 ? ": released, not ready" : ": not ready");
    case HWM_SIO_INDEX_PORT:
      return sio_.configuring() ? "Super I/O: selected register"
                                : "Super I/O: not in configuration mode";
    case HWM_SIO_DATA_PORT:
      return sio_.configuring() ? "Super I/O: read " + sio_register_name(sio_.selected())
                                : "Super I/O: data port outside configuration mode";
    default:
      return "unmapped port";
  }
}

std::string TraceAnnotator::port_out(uint16_t port, uint8_t value) {
  switch (port) {
    case HWM_PORT_INDEX:
      // Kept for the data accesses that follow, in this step or a later one.
      monitor_index_ = value;
      return "port monitor: select " + hex(value, 2) + named(port_monitor_register_names(), value);
    case HWM_PORT_DATA:
      return "port monitor: write " + hex(monitor_index_, 2) +
             named(port_monitor_register_names(), monitor_index_);
    case HWM_HANDSHAKE_INDEX:
      handshake_index_ = value;
      return "handshake: select " + hex(value, 2) +
             (value == HWM_HANDSHAKE_REGISTER ? " (window request)" : "");
    case HWM_HANDSHAKE_DATA:
      if (handshake_index_ != HWM_HANDSHAKE_REGISTER) {
        return "handshake: write " + hex(handshake_index_, 2);
      }
      // The request bit works inverted: writing it set gives the window back, writing it clear
      // asks for it.
      return handshake_register() + ((value & HWM_HANDSHAKE_REQUEST) != 0 ? ": release the window"
                                                                          : ": request the window");
    case HWM_SIO_INDEX_PORT:
      return sio_index_write(value);
    case HWM_SIO_DATA_PORT:
      return sio_data_write(value);
    default:
      return "unmapped port";
  }
}

std::string TraceAnnotator::sio_index_write(uint8_t value) {
  // index_write() moves the protocol state on, so it is called exactly once per write, and its
  // result tells what this byte did.
  switch (sio_.index_write(value)) {
    case SioProtocol::Step::selected:
      return "Super I/O: select " + sio_register_name(value);
    case SioProtocol::Step::not_key_byte:
      return "Super I/O: not an entry key byte";
    case SioProtocol::Step::entered:
      return "Super I/O: entry key " + decimal(SioProtocol::kEntryKeyBytes) + "/" +
             decimal(SioProtocol::kEntryKeyBytes) + ", configuration mode";
    default:
      // Part of the entry key has matched; the count is read after the write and so includes this
      // byte.
      return "Super I/O: entry key " + decimal(sio_.matched()) + "/" +
             decimal(SioProtocol::kEntryKeyBytes);
  }
}

std::string TraceAnnotator::sio_data_write(uint8_t value) {
  // Read before data_write() changes the state, so that the text names the register this write
  // went to.
  const uint8_t reg = sio_.selected();
  switch (sio_.data_write(value)) {
    case SioProtocol::Step::outside:
      return "Super I/O: data port outside configuration mode";
    case SioProtocol::Step::left:
      return "Super I/O: leave configuration mode";
    default:
      break;
  }
  // The device number is remembered because later register names, and the window check below,
  // depend on it.
  if (reg == SioProtocol::kLdnSelect) {
    sio_ldn_ = value;
    return "Super I/O: logical device " + decimal(value);
  }
  std::string text = "Super I/O: write " + sio_register_name(reg);
  // The same register number belongs to other logical devices too, so the bit is explained only
  // while the window's device is selected.
  if (reg == HWM_SIO_REG_F3 && sio_ldn_ == HWM_SIO_LDN_WINDOW) {
    text += (value & HWM_SIO_F3_WINDOW_RELEASED) != 0 ? ", window bit set: released"
                                                      : ", window bit clear: held";
  }
  return text;
}

std::string TraceAnnotator::sio_register_name(uint8_t reg) const {
  if (reg == SioProtocol::kLdnSelect) {
    return hex(reg, 2) + " (logical device)";
  }
  if (reg == SioProtocol::kConfigControl) {
    return hex(reg, 2) + " (configuration control)";
  }
  // Registers below this limit do not depend on the selected logical device, so they are shown
  // without one.
  if (reg < kSioGlobalRegisters) {
    return hex(reg, 2);
  }
  return "ldn " + decimal(sio_ldn_) + " " + hex(reg, 2);
}

std::string TraceAnnotator::cpuid(const Access &access, const AccessDetail &detail) {
  if (access.where != HWM_CPUID_TSC_LEAF) {
    return "CPUID leaf " + compact_hex(access.where);
  }
  HWM_CPUID_REGISTERS registers = {detail.registers[0], detail.registers[1], detail.registers[2],
                                   detail.registers[3]};
  // Uses the provider's own calculation, so the text shows the frequency the provider works with.
  // It is kept for later wait lines; other leaves do not change it, but a result of 0 replaces an
  // earlier frequency.
  tsc_hz_ = TscFrequencyFromLeaf15(&registers);
  if (tsc_hz_ == 0) {
    return "CPUID " + compact_hex(HWM_CPUID_TSC_LEAF) + ": no TSC ratio, waits end at once";
  }
  return "CPUID " + compact_hex(HWM_CPUID_TSC_LEAF) + ": TSC " + std::to_string(tsc_hz_) + " Hz";
}

// Measures from the first read of the run to the last. At 3000000000 Hz, 0x1000 to 0x1bb8 gives
// "3000 ticks, 1.0 us".
std::string TraceAnnotator::wait(uint64_t first, uint64_t last) const {
  uint64_t ticks = last - first;
  std::string text = "TSC " + compact_hex(first) + " to " + compact_hex(last) + ": " +
                     std::to_string(ticks) + " ticks";
  // Without a known frequency only ticks are shown, which also avoids dividing by zero.
  if (tsc_hz_ != 0) {
    char micros[32];
    std::snprintf(micros, sizeof micros, ", %.1f us",
                  static_cast<double>(ticks) * 1e6 / static_cast<double>(tsc_hz_));
    text += micros;
  }
  return text;
}

}  // namespace hwmsim
