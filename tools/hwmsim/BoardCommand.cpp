// hwmsim board: a complete board profile over the blank board, every
// register its base sets written out, ready to copy and edit.
#include <memory>
#include <ostream>

#include "Commands.h"
#include "Profile.h"

namespace hwmsim {

void add_board_command(CLI::App &app, CommandContext &context) {
  CLI::App *command = app.add_subcommand(
      "board", "Print a complete board profile: the blank board with every register the base sets");
  auto base = std::make_shared<std::string>("default");
  command
      ->add_option("--base", *base, "The board to print: blank, default or qemu (default: default)")
      ->check(CLI::IsMember({"blank", "default", "qemu"}))
      ->type_name("BASE");
  command->callback([base, &context] {
    context.io.out << write_profile(*base == "blank"  ? blank_profile()
                                    : *base == "qemu" ? qemu_profile()
                                                      : default_profile());
    context.exit_status = 0;
  });
}

}  // namespace hwmsim
