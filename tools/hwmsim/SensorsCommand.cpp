// hwmsim sensors: start the provider, read every readable catalogue sensor
// and list them by monitor, settings as write-only.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <ostream>

#include "Catalogue.h"
#include "Commands.h"
#include "Readings.h"
#include "Timeline.h"
#include "hw/HwmPrimitives.h"
#include "mmio_family/HwmMmioRegisters.h"
#include "port_family/HwmPortRegisters.h"

namespace hwmsim {

namespace {

using nlohmann::ordered_json;

// `board` alone cannot tell an absent option from an empty one, so run_sensors gets that fact as a
// separate argument.
struct SensorsOptions {
  std::string board;
  bool json = false;
  std::optional<std::string> timeline;
};

// Owns neither object: `sensor` points into the catalogue and `step` into the session, and both
// must outlive the listing. `step` starts out null for every sensor and is set by run_sensors for
// the readable ones.
struct Listed {
  const CatalogueSensor *sensor;
  const SessionStep *step;  // null for a setting, which is not requested
};

// One heading of the listing with the sensors under it, in display order once listing_order has
// sorted them.
struct Monitor {
  unsigned family;
  std::vector<Listed> sensors;
};

// 0xb15: no leading zeros.
std::string address(uint32_t value) {
  // Large enough for any 32-bit value: 0xffffffff takes 10 characters and the terminating null.
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(value));
  return text;
}

// Heading for the text listing. Ports and window addresses come from the provider's headers, but
// the family numbers are written into the strings and must be kept in step by hand. A family
// without a case still gets a heading, from family_name.
std::string monitor_title(unsigned family) {
  switch (family) {
    case HWM_FAMILY_PORT_INDEXED:
      return "port-indexed monitor (family 4): ports " + address(HWM_PORT_INDEX) + "/" +
             address(HWM_PORT_DATA) + ", window " + address(HWM_PORT_WINDOW_BASE);
    case HWM_FAMILY_MMIO_WINDOW:
      return "memory-mapped monitor (family 7): window " + address(HWM_MMIO_WINDOW_BASE) +
             ", handshake ports " + address(HWM_HANDSHAKE_INDEX) + "/" +
             address(HWM_HANDSHAKE_DATA);
    case HWM_FAMILY_FIXED:
      return "fixed values (family 5)";
    default:
      return family_name(family);
  }
}

// Short name for the JSON listing, without the addresses. The fixed family has no case here and
// takes its name from family_name.
std::string monitor_name(unsigned family) {
  switch (family) {
    case HWM_FAMILY_PORT_INDEXED:
      return "port-indexed monitor";
    case HWM_FAMILY_MMIO_WINDOW:
      return "memory-mapped monitor";
    default:
      return family_name(family);
  }
}

// The catalogue grouped by monitor, in the order the monitors first appear,
// each sorted by kind and then by catalogue position.
std::vector<Monitor> listing_order() {
  std::vector<Monitor> monitors;
  for (const CatalogueSensor &sensor : catalogue()) {
    // A linear search keeps the monitors in order of first appearance, which a map keyed by family
    // would lose.
    auto monitor = std::find_if(monitors.begin(), monitors.end(),
                                [&](const Monitor &m) { return m.family == sensor.family; });
    if (monitor == monitors.end()) {
      monitors.push_back({sensor.family, {}});
      // push_back may have moved the elements and invalidated `monitor`, so it is taken again from
      // the end.
      monitor = monitors.end() - 1;
    }
    monitor->sensors.push_back({&sensor, nullptr});
  }
  for (Monitor &monitor : monitors) {
    // The sort must be stable to keep catalogue order within a kind. Sensors A, B, C with ranks 1,
    // 0, 1 come out as B, A, C; an unstable sort could give B, C, A.
    std::stable_sort(monitor.sensors.begin(), monitor.sensors.end(),
                     [](const Listed &a, const Listed &b) {
                       return kind_listing_rank(a.sensor->kind) < kind_listing_rank(b.sensor->kind);
                     });
  }
  return monitors;
}

// A blank line between kinds, and between the fan-control groups of two fans
// (the entries of one fan share their HostTag).
bool starts_group(const Listed &previous, const Listed &next) {
  // Compares neighbours only, so it relies on the sorted order. Fan-control entries tagged 1, 1, 2
  // get one blank line, before the third; other kinds ignore the tag.
  return previous.sensor->kind != next.sensor->kind ||
         (next.sensor->kind == HWM_KIND_FAN_CONTROL &&
          previous.sensor->descriptor.HostTag != next.sensor->descriptor.HostTag);
}

// Unlike print_requests, this shows the load and init lines on every run. It must be called after
// the reads, since a sensor with a null step is printed as a setting.
void print_listing(std::ostream &out, Session &session, const std::string &board,
                   const SessionStep &load, const SessionStep &init,
                   const std::vector<Monitor> &monitors, const Reporting &reporting) {
  const std::string step_indent(4, ' ');
  const std::string sensor_indent(7, ' ');
  out << "board: " << board << '\n';
  for (const SessionStep *step : {&load, &init}) {
    out << step->name << ": " << step_status(step->result) << '\n';
    print_step_details(out, session, *step, reporting.trace, step_indent);
  }
  for (const Monitor &monitor : monitors) {
    out << '\n' << monitor_title(monitor.family) << '\n';
    for (std::size_t index = 0; index < monitor.sensors.size(); index++) {
      const Listed &listed = monitor.sensors[index];
      // The index test comes first because index - 1 would wrap around for the first sensor, which
      // already follows the monitor's title.
      if (index > 0 && starts_group(monitor.sensors[index - 1], listed)) {
        out << '\n';
      }
      // Null for a setting; sensor_line then has no reading to show, and the details are skipped.
      const StepResult *result = listed.step ? &listed.step->result : nullptr;
      out << sensor_line(listed.sensor->id, listed.sensor, result) << '\n';
      if (result != nullptr) {
        print_step_details(out, session, *listed.step, reporting.trace, sensor_indent);
      }
    }
  }
}

// Mirrors print_listing: the same monitors and sensors in the same order, but without the
// blank-line groups. Kinds are not separated here, so a reader of the JSON has to go by the fields
// of each sensor.
ordered_json listing_json(const std::string &board, const SessionStep &load,
                          const SessionStep &init, const std::vector<Monitor> &monitors,
                          const Reporting &reporting) {
  ordered_json document = startup_json(board, load, init, reporting.trace);
  ordered_json groups = ordered_json::array();
  for (const Monitor &monitor : monitors) {
    ordered_json sensors = ordered_json::array();
    for (const Listed &listed : monitor.sensors) {
      const StepResult *result = listed.step ? &listed.step->result : nullptr;
      ordered_json json = sensor_json(listed.sensor->id, listed.sensor, result);
      // A setting made no request, so its entry gets neither a trace nor a list of violations.
      if (result != nullptr) {
        add_step_details(json, *listed.step, reporting.trace);
      }
      sensors.push_back(json);
    }
    ordered_json group;
    group["family"] = monitor.family;
    group["name"] = monitor_name(monitor.family);
    group["sensors"] = sensors;
    groups.push_back(group);
  }
  document["monitors"] = groups;
  return document;
}

// Builds the listing first with empty steps, counts the reads, runs them and then prints. The
// order matters because the planned step count is handed over before the session starts.
int run_sensors(const SensorsOptions &options, bool board_given, CommandContext &context) {
  BoardChoice board = choose_board(board_given ? std::optional(options.board) : std::nullopt);
  std::vector<Monitor> monitors = listing_order();
  std::size_t reads = 0;
  for (const Monitor &monitor : monitors) {
    // Uses the same is_readable_kind test as the reading loop below, and the two must stay alike
    // for the plan to match the steps made. Ten sensors of which two are settings plan
    // kStartupSteps + 8.
    reads += static_cast<std::size_t>(
        std::count_if(monitor.sensors.begin(), monitor.sensors.end(),
                      [](const Listed &listed) { return is_readable_kind(listed.sensor->kind); }));
  }
  context.plan_steps(kStartupSteps + reads);
  Session session(board.profile, context.provider,
                  command_session(context.reporting.trace, options.json));
  return with_timeline(
      options.timeline, "hwmsim sensors, board " + board.name, board.profile, session, [&] {
        const SessionStep &load = session.load();
        const SessionStep &init = session.init();
        // Reads go out in listing order, monitor by monitor, not in catalogue order. The loops
        // take non-const references because each step is stored in the listing itself.
        for (Monitor &monitor : monitors) {
          for (Listed &listed : monitor.sensors) {
            if (is_readable_kind(listed.sensor->kind)) {
              listed.step = &session.read(listed.sensor->id);
            }
          }
        }
        if (options.json) {
          // The document refers to trace lines in the session's spool, so it is written while the
          // session is still alive.
          write_json_document(context.io.out,
                              listing_json(board.name, load, init, monitors, context.reporting), 4,
                              session.spool());
        } else {
          print_listing(context.io.out, session, board.name, load, init, monitors,
                        context.reporting);
        }
        return finish_session(session, context.reporting, context.io.err);
      });
}

}  // namespace

// The callback shares ownership of the options, which CLI11 writes to after this function has
// returned; `context` is only referenced and must live as long.
void add_sensors_command(CLI::App &app, CommandContext &context) {
  CLI::App *command = app.add_subcommand(
      "sensors",
      "Start the provider (load, init), read every catalogue sensor and list the readings by "
      "monitor; settings are listed as write-only and not requested");
  auto options = std::make_shared<SensorsOptions>();
  CLI::Option *board = add_board_option(*command, options->board);
  command->add_flag("--json", options->json, "Print the listing as one JSON document");
  add_timeline_option(*command, options->timeline);
  command->callback([options, board, &context] {
    // The option is counted here, inside the callback, because its count is known only once the
    // command line has been parsed.
    context.exit_status = guarded_command(
        context.io.err, [&] { return run_sensors(*options, board->count() > 0, context); });
  });
}

}  // namespace hwmsim
