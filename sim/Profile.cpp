// Reading board profiles, with every key, range and repeat rule of the
// format, and writing them back as complete profile text.
#include "Profile.h"

#include <initializer_list>
#include <map>
#include <sstream>
#include <string_view>

#include "Format.h"

namespace hwmsim {

// The text of sim/boards/default.json, embedded at build time.
extern const std::string_view kDefaultBoardJson;

namespace {

using nlohmann::json;

// Both limits are inclusive. kByteMax bounds register values as well as the numbers of byte-wide
// registers and logical devices.
constexpr unsigned kByteMax = 0xFF;
constexpr unsigned kWindowMax = 0xFFFF;

// It always throws, so code after a failed check can rely on the condition without an else branch.
[[noreturn]] void refuse(const Place &place, const std::string &problem) {
  throw InputError(place.text() + ": " + problem);
}

const json &object_at(const json &value, const Place &place) {
  if (!value.is_object()) {
    refuse(place, "must be an object");
  }
  return value;
}

// The readers call this before they take any field, so a misspelt key is refused instead of
// silently leaving the base's value in place.
void refuse_unknown_keys(const json &object, std::initializer_list<std::string_view> known,
                         const Place &place) {
  for (const auto &[key, value] : object.items()) {
    bool listed = false;
    for (std::string_view name : known) {
      listed = listed || key == name;
    }
    if (!listed) {
      refuse(place, "unknown key \"" + key + "\"");
    }
  }
}

// Register keys in [first, last] with byte values; two keys that name the
// same register are refused.
template <typename Store>
void read_registers(const json &value, unsigned first, unsigned last, const Place &place,
                    Store store) {
  // Maps each register number to the key text that named it first. The JSON keys differ as text,
  // yet two spellings can still give one number.
  std::map<unsigned, std::string> seen;
  for (const auto &[key, byte] : object_at(value, place).items()) {
    unsigned reg = read_register_key(key, first, last, place.text());
    // emplace leaves an existing entry alone and returns it, so known->second is the earlier
    // spelling and the message can quote both keys.
    if (auto [known, added] = seen.emplace(reg, key); !added) {
      refuse(place, "keys \"" + known->second + "\" and \"" + key + "\" name the same register");
    }
    // Registers are stored as they are read, so a bad value further on leaves the earlier ones
    // already written. That does no harm because the exception abandons the whole profile under
    // construction.
    store(reg, static_cast<uint8_t>(read_unsigned(byte, kByteMax, place.member(key).text())));
  }
}

template <std::size_t N>
void read_array_registers(const json &value, unsigned last, const Place &place,
                          std::array<uint8_t, N> &registers) {
  // The index is not checked against N here: last must be below the array's size. Registers
  // without a key keep the value the base gave them.
  read_registers(value, 0, last, place, [&](unsigned reg, uint8_t byte) { registers[reg] = byte; });
}

void read_handshake(const json &value, const Place &place, BoardProfile &profile) {
  const json &object = object_at(value, place);
  refuse_unknown_keys(object, {"registers", "ready_after_polls"}, place);
  if (object.contains("registers")) {
    read_array_registers(object["registers"], kByteMax, place.member("registers"),
                         profile.handshake.registers);
  }
  if (object.contains("ready_after_polls")) {
    const json &polls = object["ready_after_polls"];
    // Comparing a JSON number with a string is simply false, so numbers fall through to the range
    // check. nullopt stands for "never", and write_profile turns it back into that word.
    if (polls == "never") {
      profile.handshake.ready_after_polls = std::nullopt;
    } else {
      profile.handshake.ready_after_polls = static_cast<uint32_t>(
          read_unsigned(polls, INT32_MAX, place.member("ready_after_polls").text()));
    }
  }
}

void read_sio(const json &value, const Place &place, BoardProfile &profile) {
  const json &object = object_at(value, place);
  refuse_unknown_keys(object, {"global", "ldn"}, place);
  if (object.contains("global")) {
    // The global registers end at kSioGlobalRegisters - 1 and those of a logical device start at
    // kSioGlobalRegisters, so each register number belongs to exactly one of the two sections.
    read_array_registers(object["global"], kSioGlobalRegisters - 1, place.member("global"),
                         profile.sio.global);
  }
  if (object.contains("ldn")) {
    Place ldn_place = place.member("ldn");
    std::map<unsigned, std::string> seen;
    for (const auto &[key, registers] : object_at(object["ldn"], ldn_place).items()) {
      unsigned ldn = read_register_key(key, 0, kByteMax, ldn_place.text());
      // Same rule as for registers: without it, two spellings of one device number would merge
      // their registers without notice.
      if (auto [known, added] = seen.emplace(ldn, key); !added) {
        refuse(ldn_place,
               "keys \"" + known->second + "\" and \"" + key + "\" name the same logical device");
      }
      read_registers(registers, kSioGlobalRegisters, kByteMax, ldn_place.member(key),
                     [&](unsigned reg, uint8_t byte) { profile.sio.ldn[ldn][reg] = byte; });
    }
  }
}

void read_cpu(const json &value, const Place &place, BoardProfile &profile) {
  const json &object = object_at(value, place);
  refuse_unknown_keys(object, {"cpuid15", "tsc_start", "tsc_step"}, place);
  if (object.contains("cpuid15")) {
    const json &registers = object["cpuid15"];
    Place cpuid_place = place.member("cpuid15");
    // The size is settled before the loop, which indexes elements 0 to 3 directly. A partial list
    // is refused rather than mixed with the base's values.
    if (!registers.is_array() || registers.size() != 4) {
      refuse(cpuid_place, "must be a list of four numbers (EAX, EBX, ECX, EDX)");
    }
    for (std::size_t i = 0; i < 4; i++) {
      profile.cpu.cpuid15[i] = static_cast<uint32_t>(
          read_unsigned(registers[i], UINT32_MAX, cpuid_place.element(i).text()));
    }
  }
  if (object.contains("tsc_start")) {
    profile.cpu.tsc_start =
        read_unsigned(object["tsc_start"], INT64_MAX, place.member("tsc_start").text());
  }
  if (object.contains("tsc_step")) {
    Place step_place = place.member("tsc_step");
    // The upper limit 1ULL << 32 is itself allowed. read_unsigned is given only an upper limit, so
    // 0 needs its own check below; with a step of 0 the counter would have no increment.
    profile.cpu.tsc_step = read_unsigned(object["tsc_step"], 1ULL << 32, step_place.text());
    if (profile.cpu.tsc_step == 0) {
      refuse(step_place, "0 is out of range (1 to 4294967296)");
    }
  }
}

void read_host(const json &value, const Place &place, BoardProfile &profile) {
  const json &object = object_at(value, place);
  refuse_unknown_keys(object, {"host_ppi", "aux_ppi", "host_query", "install_ppi"}, place);
  // Pairs each JSON key with the member it fills, so one loop serves all the statuses. A new
  // status needs a row here, its name among the known keys above, and a line in write_profile.
  struct Field {
    const char *key;
    uint32_t HostStatuses::*status;
  };
  for (const Field &field :
       {Field{"host_ppi", &HostStatuses::host_ppi}, Field{"aux_ppi", &HostStatuses::aux_ppi},
        Field{"host_query", &HostStatuses::host_query},
        Field{"install_ppi", &HostStatuses::install_ppi}}) {
    if (object.contains(field.key)) {
      profile.host.*field.status = read_status(object[field.key], place.member(field.key).text());
    }
  }
}

// Choosing a CPU model also changes the profile's cpuid15, which is why the caller passes that
// array alongside the QEMU settings. Without a "cpu" key both keep what the base set.
void read_qemu(const json &value, const Place &place, BoardProfile::Qemu &qemu,
               std::array<uint32_t, 4> &cpuid15) {
  const json &object = object_at(value, place);
  refuse_unknown_keys(object, {"cpu", "windows", "port_reads"}, place);
  if (object.contains("cpu")) {
    const json &model = object["cpu"];
    const QemuCpuModel *known = nullptr;
    std::string names;
    // The loop runs through every model even after a match, collecting the quoted names for the
    // refusal message.
    for (const QemuCpuModel &candidate : kQemuCpuModels) {
      names += std::string(names.empty() ? "" : ", ") + "\"" + candidate.name + "\"";
      if (model == candidate.name) {
        known = &candidate;
      }
    }
    if (known == nullptr) {
      refuse(place.member("cpu"), shown(model) + " is not a known CPU model (" + names + ")");
    }
    qemu.cpu = known->name;
    cpuid15 = known->cpuid15;
  }
  if (object.contains("windows")) {
    const json &windows = object["windows"];
    if (windows != "unassigned" && windows != "memory") {
      refuse(place.member("windows"), shown(windows) + " is neither \"unassigned\" nor \"memory\"");
    }
    // The check above has left only the two words, so anything that is not "memory" here is
    // "unassigned".
    qemu.windows_memory = windows == "memory";
  }
  if (object.contains("port_reads")) {
    // Ports go into a map, so a listed port is added or replaces the base's entry, and the base's
    // other ports stay.
    read_registers(object["port_reads"], 0, 0xFFFF, place.member("port_reads"),
                   [&](unsigned port, uint8_t byte) { qemu.port_reads[port] = byte; });
  }
}

// The base a profile names ("default" when it names none), refused where
// the default board itself is read.
std::string base_of(const json &object, const Place &place, bool allow_default) {
  std::string base = "default";
  if (object.contains("base")) {
    const json &named = object["base"];
    if (named != "blank" && named != "default" && named != "qemu") {
      refuse(place.member("base"), shown(named) + " is not \"blank\", \"default\" or \"qemu\"");
    }
    base = named;
  }
  if (base != "blank" && !allow_default) {
    refuse(place.member("base"), "the default board must build on \"blank\"");
  }
  return base;
}

// The "qemu" object, only on the qemu base, which has none of the devices.
void read_qemu_part(const json &object, const Place &place, const std::string &base,
                    BoardProfile &profile) {
  if (base == "qemu") {
    // The QEMU machine has none of these devices, and its host answers every
    // call with success.
    for (const char *absent : {"port_monitor", "handshake", "sio", "host"}) {
      if (object.contains(absent)) {
        refuse(place.member(absent), "is not part of the \"qemu\" base");
      }
    }
    if (object.contains("qemu")) {
      read_qemu(object["qemu"], place.member("qemu"), *profile.qemu, profile.cpu.cpuid15);
    }
  } else if (object.contains("qemu")) {
    refuse(place.member("qemu"), "belongs to the \"qemu\" base only");
  }
}

// On QEMU the CPU model answers CPUID: a cpuid15 of its own would make
// hwmsim assume another processor than the one QEMU runs.
void check_qemu_cpuid(const Place &place, const BoardProfile &profile) {
  for (const QemuCpuModel &model : kQemuCpuModels) {
    if (profile.qemu->cpu == model.name && profile.cpu.cpuid15 != model.cpuid15) {
      refuse(place.member("cpu").member("cpuid15"),
             "is not what the CPU model \"" + profile.qemu->cpu +
                 "\" answers; on the \"qemu\" base it follows qemu.cpu, so leave it out");
    }
  }
}

BoardProfile profile_over_base(const json &value, const Place &place, bool allow_default) {
  const json &object = object_at(value, place);
  refuse_unknown_keys(
      object,
      {"base", "port_monitor", "port_window", "mmio", "handshake", "sio", "cpu", "host", "qemu"},
      place);
  std::string base = base_of(object, place, allow_default);
  BoardProfile profile = base == "blank"  ? blank_profile()
                         : base == "qemu" ? qemu_profile()
                                          : default_profile();
  read_qemu_part(object, place, base, profile);
  if (object.contains("port_monitor")) {
    read_array_registers(object["port_monitor"], kByteMax, place.member("port_monitor"),
                         profile.port_monitor);
  }
  if (object.contains("port_window")) {
    read_array_registers(object["port_window"], kWindowMax, place.member("port_window"),
                         profile.port_window);
  }
  if (object.contains("mmio")) {
    read_array_registers(object["mmio"], kWindowMax, place.member("mmio"), profile.mmio);
  }
  if (object.contains("handshake")) {
    read_handshake(object["handshake"], place.member("handshake"), profile);
  }
  if (object.contains("sio")) {
    read_sio(object["sio"], place.member("sio"), profile);
  }
  if (object.contains("cpu")) {
    read_cpu(object["cpu"], place.member("cpu"), profile);
  }
  if (profile.qemu) {
    check_qemu_cpuid(place, profile);
  }
  if (object.contains("host")) {
    read_host(object["host"], place.member("host"), profile);
  }
  return profile;
}

}  // namespace

BoardProfile read_profile(const json &object, const Place &place) {
  return profile_over_base(object, place, true);
}

// The embedded text goes through the same strict parser and checks as a user's file, and the
// origin makes errors name it. It is parsed again on each call.
BoardProfile default_profile() {
  const Place place{"sim/boards/default.json", ""};
  return profile_over_base(parse_strict_json(std::string(kDefaultBoardJson), place.origin), place,
                           false);
}

namespace {

// The registers that are not 0 and those that the blank board sets, one per
// line, keys `key_digits` hex digits wide; `indent` is that of the object's
// own line.
template <std::size_t N>
std::string register_object(const std::array<uint8_t, N> &registers,
                            const std::array<uint8_t, N> &blank, std::size_t first, int key_digits,
                            const std::string &indent) {
  std::string lines;
  for (std::size_t reg = first; reg < N; reg++) {
    // A zero must be written where the blank board has another value, since reading starts from
    // that board. If blank holds 0xFF and the profile 0x00, leaving the register out would bring
    // 0xFF back. Registers that are zero in both are left out.
    if (registers[reg] != 0 || blank[reg] != 0) {
      // The separator goes before every entry but the first, so no comma trails the last one,
      // which JSON would not accept.
      lines += (lines.empty() ? "" : ",\n") + indent + "  \"" + hex(reg, key_digits) + "\": \"" +
               hex(registers[reg], 2) + "\"";
    }
  }
  // An object without entries is exactly "{}", which ldn_objects relies on to recognise a device
  // with nothing to write.
  return lines.empty() ? "{}" : "{\n" + lines + "\n" + indent + "}";
}

// Nothing is escaped here, so the text must hold no quote, backslash or control character. The
// callers pass fixed words, numbers, CPU model names and status names.
std::string quoted(const std::string &text) { return "\"" + text + "\""; }

std::string ldn_objects(const BoardProfile::SuperIo &sio, const BoardProfile::SuperIo &blank) {
  std::string lines;
  for (std::size_t ldn = 0; ldn < sio.ldn.size(); ldn++) {
    // Starts at kSioGlobalRegisters because read_sio refuses lower register numbers inside a
    // logical device.
    std::string registers =
        register_object(sio.ldn[ldn], blank.ldn[ldn], kSioGlobalRegisters, 2, "      ");
    // A device left out reads back as the blank board has it, which is what "{}" means here.
    if (registers != "{}") {
      // Device keys are decimal while register keys are hex: device 10 is written as "10".
      lines += (lines.empty() ? "" : ",\n") + std::string("      ") + quoted(std::to_string(ldn)) +
               ": " + registers;
    }
  }
  return lines.empty() ? "{}" : "{\n" + lines + "\n    }";
}

std::string port_read_object(const std::map<uint16_t, uint8_t> &ports) {
  std::string lines;
  // Every port in the map is written, those with value 0 included, because an entry's presence
  // carries meaning of its own. The map keeps the ports in ascending order, so the text is stable.
  for (const auto &[port, value] : ports) {
    lines += (lines.empty() ? "" : ",\n") + std::string("      \"") + hex(port, 4) + "\": \"" +
             hex(value, 2) + "\"";
  }
  return lines.empty() ? "{}" : "{\n" + lines + "\n    }";
}

}  // namespace

std::string write_profile(const BoardProfile &profile) {
  const BoardProfile::Cpu &cpu = profile.cpu;
  const HostStatuses &host = profile.host;
  // A count is written as a bare number and the missing one as the quoted word, the two forms that
  // read_handshake accepts.
  std::string polls = profile.handshake.ready_after_polls
                          ? std::to_string(*profile.handshake.ready_after_polls)
                          : quoted("never");
  const BoardProfile blank = blank_profile();
  std::ostringstream text;
  text << "{\n";
  // The "qemu" base refuses port_monitor, handshake, sio and host, so each block below that writes
  // one of them is skipped for such a profile.
  if (profile.qemu) {
    text << "  \"base\": \"qemu\",\n";
    text << "  \"qemu\": {\n";
    text << "    \"cpu\": " << quoted(profile.qemu->cpu) << ",\n";
    text << "    \"windows\": " << quoted(profile.qemu->windows_memory ? "memory" : "unassigned")
         << ",\n";
    text << "    \"port_reads\": " << port_read_object(profile.qemu->port_reads) << "\n";
    text << "  },\n";
  } else {
    text << "  \"base\": \"blank\",\n";
    text << "  \"port_monitor\": "
         << register_object(profile.port_monitor, blank.port_monitor, 0, 2, "  ") << ",\n";
  }
  text << "  \"port_window\": "
       << register_object(profile.port_window, blank.port_window, 0, 4, "  ") << ",\n";
  text << "  \"mmio\": " << register_object(profile.mmio, blank.mmio, 0, 3, "  ") << ",\n";
  if (!profile.qemu) {
    text << "  \"handshake\": {\n";
    text << "    \"registers\": "
         << register_object(profile.handshake.registers, blank.handshake.registers, 0, 2, "    ")
         << ",\n";
    text << "    \"ready_after_polls\": " << polls << "\n";
    text << "  },\n";
    text << "  \"sio\": {\n";
    text << "    \"global\": "
         << register_object(profile.sio.global, blank.sio.global, 0, 2, "    ") << ",\n";
    text << "    \"ldn\": " << ldn_objects(profile.sio, blank.sio) << "\n";
    text << "  },\n";
  }
  text << "  \"cpu\": {\n";
  // On QEMU the list follows from the CPU model written above, so it is left out.
  if (!profile.qemu) {
    text << "    \"cpuid15\": [" << cpu.cpuid15[0] << ", " << cpu.cpuid15[1] << ", "
         << cpu.cpuid15[2] << ", " << cpu.cpuid15[3] << "],\n";
  }
  text << "    \"tsc_start\": " << cpu.tsc_start << ",\n";
  text << "    \"tsc_step\": " << cpu.tsc_step << "\n";
  // "cpu" is the last section on QEMU, so its brace closes without a comma and the text ends here.
  // Otherwise "host" follows.
  if (profile.qemu) {
    text << "  }\n";
    text << "}\n";
    return text.str();
  }
  text << "  },\n";
  text << "  \"host\": {\n";
  // The statuses are written by name and come back through read_status, so both must agree on the
  // names for the text to read back as the same profile.
  text << "    \"host_ppi\": " << quoted(status_name(host.host_ppi)) << ",\n";
  text << "    \"aux_ppi\": " << quoted(status_name(host.aux_ppi)) << ",\n";
  text << "    \"host_query\": " << quoted(status_name(host.host_query)) << ",\n";
  text << "    \"install_ppi\": " << quoted(status_name(host.install_ppi)) << "\n";
  text << "  }\n";
  text << "}\n";
  return text.str();
}

}  // namespace hwmsim
