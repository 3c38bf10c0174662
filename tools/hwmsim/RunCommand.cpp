// hwmsim run FILE|-: a scenario on the simulated platform, one JSON line per
// step.
#include <iostream>
#include <memory>
#include <string>

#include "Commands.h"
#include "Provider.h"
#include "Scenario.h"

namespace hwmsim {

void add_run_command(CLI::App &app, int &exit_status) {
  CLI::App *run = app.add_subcommand("run", "Run a scenario and print one JSON line per step");
  auto path = std::make_shared<std::string>();
  run->add_option("scenario", *path, "Scenario file, or - for standard input")->required();
  run->callback([path, &exit_status] {
    exit_status = run_scenario_command(*path, std::cin, std::cout, std::cerr,
                                       [] { return std::make_unique<BuiltinProvider>(); });
  });
}

}  // namespace hwmsim
