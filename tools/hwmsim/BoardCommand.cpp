// hwmsim board: a complete board profile over the blank board, every
// register its base sets written out, ready to copy and edit.
#include <memory>
#include <ostream>

#include "Board.h"
#include "Commands.h"
#include "Format.h"
#include "Profile.h"
#include "RegisterDump.h"

namespace hwmsim {

void add_board_command(CLI::App &app, CommandContext &context) {
  CLI::App *command = app.add_subcommand(
      "board",
      "Print a complete board profile: the blank board with every register the base sets, and "
      "what the given register dumps hold");
  // CLI11 keeps references to these values and fills them during parsing, after this function has
  // returned. The copies captured by the callback keep them alive until then.
  auto base = std::make_shared<std::string>("default");
  auto dumps = std::make_shared<BoardDumps>();
  command
      ->add_option("--base", *base, "The board to print: blank, default or qemu (default: default)")
      ->check(CLI::IsMember({"blank", "default", "qemu"}))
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
    // Refused input becomes an exit status and a message here, so it does not travel through
    // CLI11's parser as an exception.
    context.exit_status = guarded_command(context.io.err, [&] {
      // Refusing comes before any dump is applied. `--window-dump` stays allowed with the qemu
      // base.
      if (*base == "qemu" && (dumps->port_monitor || !dumps->sio.empty())) {
        throw InputError(
            "--port-dump and --sio-dump describe devices that the qemu base does not have");
      }
      // The IsMember check admits three names only, so the last branch can only mean "default".
      BoardProfile profile = *base == "blank"  ? blank_profile()
                             : *base == "qemu" ? qemu_profile()
                                               : default_profile();
      // Dumps go on after the base is chosen, so that they change its registers. Nothing is
      // printed until they have been applied, so a refused dump leaves the output empty.
      apply_board_dumps(*dumps, profile);
      context.io.out << write_profile(profile);
      return 0;
    });
  });
}

}  // namespace hwmsim
