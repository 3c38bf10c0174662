// The subcommands of hwmsim. Each adds itself to the application and, when
// it runs, leaves the program's exit status in `exit_status`.
#pragma once

#include <CLI/CLI.hpp>

namespace hwmsim {

void add_run_command(CLI::App &app, int &exit_status);

}  // namespace hwmsim
