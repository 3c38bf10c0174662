// The subcommands of hwmsim. Each adds itself to the application and, when
// it runs, leaves the program's exit status in the context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "Message.h"
#include "Session.h"

namespace hwmsim {

struct Io {
  std::istream &in;
  std::ostream &out;
  std::ostream &err;
};

// The steps a session of sensors, read or write starts with: load and init.
inline constexpr std::size_t kStartupSteps = 2;

struct CommandContext {
  Io io;
  Reporting reporting;
  int exit_status = 0;
  // The provider the commands run: the built-in one, or the image of --image.
  ProviderFactory provider = [] { return std::make_unique<BuiltinProvider>(); };
  // In a 64-bit build, what --image does before it refuses: hand the command
  // line over to the 32-bit build (it returns only when it cannot).
  std::function<void()> hand_over;
  // Told how many steps the command runs, before the first: --image bounds
  // the processor time of the image's process by it (see Confinement).
  std::function<void(std::size_t steps)> plan_steps = [](std::size_t) {};
  // --engine: which engine runs --image ("native" or "emulated"), or "" for
  // the build's own.
  std::string engine;
};

// What --image throws in the process that handed the command to a confined
// child (see Confinement), once the child has ended: hwmsim's exit status.
struct CommandRanElsewhere {
  int status;
};

void add_run_command(CLI::App &app, CommandContext &context);
void add_sensors_command(CLI::App &app, CommandContext &context);
void add_request_commands(CLI::App &app, CommandContext &context);
void add_catalogue_command(CLI::App &app, CommandContext &context);
void add_board_command(CLI::App &app, CommandContext &context);

// hwmsim with its arguments (without the program name); returns the exit
// status. `hand_over` is CommandContext::hand_over.
int run_hwmsim(const std::vector<std::string> &args, Io io,
               const std::function<void()> &hand_over = {});

// Runs a command body: refused input (InputError) gives exit status 2, a
// runaway wait 3, a fault of the image 6 and lost output (OutputLost) 5,
// each with one line on standard error.
int guarded_command(std::ostream &err, const std::function<int()> &body);

// Command-line numbers, in the forms a scenario accepts; anything else is an
// InputError naming the argument.
int32_t parse_sensor_id(const std::string &text);
uint64_t parse_request_value(const std::string &text);
uint32_t parse_request_scale(const std::string &text);

// The --board option of the commands that run the provider.
CLI::Option *add_board_option(CLI::App &command, std::string &path);

// --trace and --strict, accepted by hwmsim and by every command.
void add_reporting_flags(CLI::App &command, Reporting &reporting);

// --image FILE and --engine native|emulated, accepted by hwmsim and by every
// command: the commands run the firmware image instead of the built-in
// provider. A 32-bit build runs it on the processor (the native engine); a
// 64-bit build on Unicorn (the emulated engine), or, given --engine native
// or built without Unicorn's header, hands the command to the 32-bit build.
void add_image_option(CLI::App &command, CommandContext &context);

#if !defined(HWM_IMAGE_RUNNER)
// Runs the 32-bit hwmsim in place of this program with the same arguments:
// the one HWMSIM32 names, or this source tree's build/host32/bin/hwmsim.
// Returns when there is none; a program that is not a 32-bit x86 one, or is
// this very program, is an InputError.
void run_32_bit_hwmsim(char **argv);
#endif

// Pretty JSON down to `depth` levels of nesting, each deeper value on one
// line: one line per sensor or entry keeps the documents diff-friendly.
std::string json_document(const nlohmann::ordered_json &document, int depth);
// The same written to `out` a piece at a time, with the spooled lists of
// `spool` in place (see spooled_list).
void write_json_document(std::ostream &out, const nlohmann::ordered_json &document, int depth,
                         Spool &spool);

}  // namespace hwmsim
