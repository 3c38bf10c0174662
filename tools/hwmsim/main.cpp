// hwmsim: the hardware-monitor provider on the simulated platform.
#include <CLI/CLI.hpp>

#include "Commands.h"

int main(int argc, char **argv) {
  CLI::App app{"hwmsim: the hardware-monitor provider on the simulated platform"};
  app.require_subcommand(1);
  int exit_status = 0;
  hwmsim::add_run_command(app, exit_status);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &error) {
    // Usage errors share the exit status of refused input.
    int status = app.exit(error);
    return status == 0 ? 0 : 2;
  }
  return exit_status;
}
