// hwmsim run FILE|-: a scenario on the simulated platform, one JSON line per
// step. With --trace the annotated trace of each step goes to standard
// error, and --strict turns violations into exit status 4; the JSON lines
// stay as they are. --steps-json prints the scenario as read and runs
// nothing.
#include <iomanip>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "Commands.h"
#include "Format.h"
#include "Provider.h"
#include "Readings.h"
#include "Scenario.h"
#include "Timeline.h"
#include "Trace.h"
#include "hw/HwmPrimitives.h"
#include "hw/HwmSuperIo.h"
#include "mmio_family/HwmMmioRegisters.h"
#include "port_family/HwmPortRegisters.h"

namespace hwmsim {

namespace {

// What --trace and --strict take from each step as it completes.
class StepReport {
 public:
  StepReport(const Reporting &reporting, std::ostream &err) : reporting_(reporting), err_(err) {}

  void observe(std::size_t index, const Step &step, const StepResult &result) {
    std::string name =
        "step " + std::to_string(index) + " (" + std::string(action_name(step.action)) + ")";
    if (reporting_.trace) {
      bool has_status = step.action == Action::load || step.action == Action::init ||
                        step.action == Action::read || step.action == Action::write ||
                        step.action == Action::call;
      err_ << name << (has_status ? ": " + step_status(result) : "") << '\n';
      print_annotated_trace(err_, annotator_, result.trace, std::string(4, ' '));
    }
    if (reporting_.strict) {
      for (const std::string &violation : violation_lines(result.trace)) {
        violations_.append("hwmsim: violation in " + name + ": " + violation + "\n");
      }
    }
  }

  // A run that stopped keeps its own status (kExitPrecedence); one that ran
  // to its end lists the violations.
  int finish(int status) {
    if (violations_.size() == 0) {
      return status;
    }
    int combined = combined_exit_status(status, kExitViolations);
    if (combined == kExitViolations) {
      violations_.read(violations_.since(0), [this](std::string_view text) { err_ << text; });
    }
    return combined;
  }

 private:
  const Reporting &reporting_;
  std::ostream &err_;
  TraceAnnotator annotator_;
  // The violation lines that --strict lists at the end.
  Spool violations_;
};

// The track names and the init hook of a scenario's steps.
std::string step_name(const Step &step) {
  switch (step.action) {
    case Action::read:
    case Action::write:
      return std::string(action_name(step.action)) + " " + std::to_string(step.id);
    case Action::call:
      return "call slot " + std::to_string(step.slot);
    default:
      return std::string(action_name(step.action));
  }
}

bool calls_init_hook(const Step &step) {
  return step.action == Action::init || (step.action == Action::call && step.slot == 1);
}

std::string window_hex(const std::array<uint8_t, kWindowBytes> &window) {
  std::ostringstream text;
  text << std::hex << std::setfill('0');
  for (uint8_t byte : window) {
    text << std::setw(2) << unsigned{byte};
  }
  return text.str();
}

// The scenario as hwmsim reads it, for the QEMU runner: its steps with every
// number normalised, its board's QEMU machine (null on the other bases), the
// windows' initial bytes as hex, and the platform's window bases and the
// ports of its devices, taken from the provider's register headers.
nlohmann::ordered_json steps_json(const Scenario &scenario) {
  using nlohmann::ordered_json;
  ordered_json steps = ordered_json::array();
  for (const Step &step : scenario.steps) {
    ordered_json entry;
    entry["do"] = action_name(step.action);
    if (step.action == Action::read || step.action == Action::write ||
        step.action == Action::call) {
      entry["slot"] = step.slot;
      entry["id"] = step.id;
      entry["value"] = step.value;
      entry["scale"] = step.scale;
    }
    steps.push_back(std::move(entry));
  }
  const BoardProfile &board = scenario.board;
  ordered_json qemu = nullptr;
  if (board.qemu) {
    qemu["cpu"] = board.qemu->cpu;
    qemu["windows"] = board.qemu->windows_memory ? "memory" : "unassigned";
    qemu["port_reads"] = ordered_json::object();
    for (const auto &[port, value] : board.qemu->port_reads) {
      qemu["port_reads"][std::to_string(port)] = value;
    }
  }
  ordered_json document;
  document["steps"] = std::move(steps);
  document["board"] = {{"qemu", std::move(qemu)},
                       {"cpuid15", board.cpu.cpuid15},
                       {"mmio", window_hex(board.mmio)},
                       {"port_window", window_hex(board.port_window)}};
  ordered_json statuses = ordered_json::object();
  for (const NamedStatus &named : named_statuses()) {
    statuses[std::to_string(named.code)] = named.name;
  }
  document["platform"] = {
      {"window_bytes", kWindowBytes},
      {"statuses", std::move(statuses)},
      {"windows", {{"mmio", HWM_MMIO_WINDOW_BASE}, {"port_window", HWM_PORT_WINDOW_BASE}}},
      {"ports",
       {HWM_PORT_INDEX, HWM_PORT_DATA, HWM_HANDSHAKE_INDEX, HWM_HANDSHAKE_DATA, HWM_SIO_INDEX_PORT,
        HWM_SIO_DATA_PORT}}};
  return document;
}

int print_steps_json(const std::string &path, CommandContext &context) {
  context.io.out << steps_json(*load_scenario(path, context.io.in)).dump() << '\n';
  context.io.out.flush();
  return 0;
}

int run_command(const std::string &path, const std::optional<std::string> &timeline_path,
                CommandContext &context) {
  const ProviderFactory &provider = context.provider;
  const Reporting &reporting = context.reporting;
  auto plan = [&context](const Scenario &scenario) { context.plan_steps(scenario.steps.size()); };
  if (!reporting.trace && !reporting.strict && !timeline_path) {
    return run_scenario_command(path, context.io.in, context.io.out, context.io.err, provider, {},
                                plan);
  }
  StepReport report(reporting, context.io.err);
  std::optional<Timeline> timeline;
  int status = run_scenario_command(
      path, context.io.in, context.io.out, context.io.err, provider,
      [&](std::size_t index, const Step &step, const StepResult &result) {
        report.observe(index, step, result);
        if (timeline) {
          timeline->add_step(step_name(step), result, calls_init_hook(step));
        }
      },
      [&](const Scenario &scenario) {
        plan(scenario);
        // Opened once the scenario is accepted: a refused one leaves no file.
        if (timeline_path) {
          timeline.emplace(*timeline_path, "hwmsim run " + path);
          timeline->set_board(scenario.board);
        }
      });
  status = report.finish(status);
  if (timeline) {
    timeline->finish();
  }
  return status;
}

}  // namespace

void add_run_command(CLI::App &app, CommandContext &context) {
  CLI::App *run = app.add_subcommand(
      "run",
      "Run a scenario and print one JSON line per step; --trace writes the annotated trace of each "
      "step to standard error");
  auto path = std::make_shared<std::string>();
  run->add_option("scenario", *path, "Scenario file, or - for standard input")
      ->required()
      ->type_name("FILE");
  auto timeline = std::make_shared<std::optional<std::string>>();
  add_timeline_option(*run, *timeline);
  auto steps_only = std::make_shared<bool>(false);
  run->add_flag("--steps-json", *steps_only,
                "Run nothing: print the scenario's steps as read, its board's QEMU machine and "
                "window bytes, and the platform's window bases and device ports, as one JSON "
                "object")
      ->excludes("--timeline");
  run->callback([path, timeline, steps_only, &context] {
    context.exit_status = guarded_command(context.io.err, [&] {
      return *steps_only ? print_steps_json(*path, context)
                         : run_command(*path, *timeline, context);
    });
  });
}

}  // namespace hwmsim
