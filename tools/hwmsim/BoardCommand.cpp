// hwmsim board: a complete board profile over the blank board, every
// register its base sets written out, ready to copy and edit.
#include <memory>
#include <ostream>
#include <sstream>

#include "Board.h"
#include "Commands.h"
#include "Format.h"
#include "Profile.h"
#include "RegisterDump.h"

namespace hwmsim {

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
    if (registers[reg] != 0 || blank[reg] != 0) {
      lines += (lines.empty() ? "" : ",\n") + indent + "  \"" + hex(reg, key_digits) + "\": \"" +
               hex(registers[reg], 2) + "\"";
    }
  }
  return lines.empty() ? "{}" : "{\n" + lines + "\n" + indent + "}";
}

std::string quoted(const std::string &text) { return "\"" + text + "\""; }

std::string ldn_objects(const BoardProfile::SuperIo &sio, const BoardProfile::SuperIo &blank) {
  std::string lines;
  for (std::size_t ldn = 0; ldn < sio.ldn.size(); ldn++) {
    std::string registers =
        register_object(sio.ldn[ldn], blank.ldn[ldn], kSioGlobalRegisters, 2, "      ");
    if (registers != "{}") {
      lines += (lines.empty() ? "" : ",\n") + std::string("      ") + quoted(std::to_string(ldn)) +
               ": " + registers;
    }
  }
  return lines.empty() ? "{}" : "{\n" + lines + "\n    }";
}

}  // namespace

std::string profile_text(const BoardProfile &profile) {
  const BoardProfile::Cpu &cpu = profile.cpu;
  const HostStatuses &host = profile.host;
  std::string polls = profile.handshake.ready_after_polls
                          ? std::to_string(*profile.handshake.ready_after_polls)
                          : quoted("never");
  const BoardProfile blank = blank_profile();
  std::ostringstream text;
  text << "{\n";
  text << "  \"base\": \"blank\",\n";
  text << "  \"port_monitor\": "
       << register_object(profile.port_monitor, blank.port_monitor, 0, 2, "  ") << ",\n";
  text << "  \"port_window\": "
       << register_object(profile.port_window, blank.port_window, 0, 4, "  ") << ",\n";
  text << "  \"mmio\": " << register_object(profile.mmio, blank.mmio, 0, 3, "  ") << ",\n";
  text << "  \"handshake\": {\n";
  text << "    \"registers\": "
       << register_object(profile.handshake.registers, blank.handshake.registers, 0, 2, "    ")
       << ",\n";
  text << "    \"ready_after_polls\": " << polls << "\n";
  text << "  },\n";
  text << "  \"sio\": {\n";
  text << "    \"global\": " << register_object(profile.sio.global, blank.sio.global, 0, 2, "    ")
       << ",\n";
  text << "    \"ldn\": " << ldn_objects(profile.sio, blank.sio) << "\n";
  text << "  },\n";
  text << "  \"cpu\": {\n";
  text << "    \"cpuid15\": [" << cpu.cpuid15[0] << ", " << cpu.cpuid15[1] << ", " << cpu.cpuid15[2]
       << ", " << cpu.cpuid15[3] << "],\n";
  text << "    \"tsc_start\": " << cpu.tsc_start << ",\n";
  text << "    \"tsc_step\": " << cpu.tsc_step << "\n";
  text << "  },\n";
  text << "  \"host\": {\n";
  text << "    \"host_ppi\": " << quoted(status_name(host.host_ppi)) << ",\n";
  text << "    \"aux_ppi\": " << quoted(status_name(host.aux_ppi)) << ",\n";
  text << "    \"host_query\": " << quoted(status_name(host.host_query)) << ",\n";
  text << "    \"install_ppi\": " << quoted(status_name(host.install_ppi)) << "\n";
  text << "  }\n";
  text << "}\n";
  return text.str();
}

void add_board_command(CLI::App &app, CommandContext &context) {
  CLI::App *command = app.add_subcommand(
      "board",
      "Print a complete board profile: the blank board with every register the base sets, and "
      "what the given register dumps hold");
  auto base = std::make_shared<std::string>("default");
  auto dumps = std::make_shared<BoardDumps>();
  command->add_option("--base", *base, "The board to print: blank or default (default: default)")
      ->check(CLI::IsMember({"blank", "default"}))
      ->type_name("BASE");
  command
      ->add_option("--port-dump", dumps->port_monitor,
                   "isadump table of the port-indexed monitor's 256 registers (isadump -y " +
                       hex(Board::kMonitorIndexPort, 3) + " " + hex(Board::kMonitorDataPort, 3) +
                       ")")
      ->type_name("FILE");
  command
      ->add_option("--sio-dump", dumps->sio,
                   "isadump table of one Super I/O logical device (isadump -y -k KEY " +
                       hex(Board::kSioIndexPort, 2) + " " + hex(Board::kSioDataPort, 2) +
                       " LDN); repeatable")
      ->type_name("LDN=FILE")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  command
      ->add_option("--window-dump", dumps->windows,
                   "Raw image of the memory window at ADDRESS (" + hex(Board::kMmioWindow, 8) +
                       " or " + hex(Board::kPortWindow, 8) +
                       "), up to 64 KiB from its start; repeatable")
      ->type_name("ADDRESS=FILE")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  command->callback([base, dumps, &context] {
    context.exit_status = guarded_command(context.io.err, [&] {
      BoardProfile profile = *base == "blank" ? blank_profile() : default_profile();
      apply_board_dumps(*dumps, profile);
      context.io.out << profile_text(profile);
      return 0;
    });
  });
}

}  // namespace hwmsim
