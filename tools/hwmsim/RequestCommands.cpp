// hwmsim read and hwmsim write: start the provider, then make the requests
// named on the command line and print each with its status and value.
#include <memory>
#include <ostream>

#include "Catalogue.h"
#include "Commands.h"
#include "Format.h"
#include "Readings.h"
#include "Timeline.h"

namespace hwmsim {

namespace {

using nlohmann::ordered_json;

// CLI11 fills these fields while it parses. The ids stay text until run_reads converts them, so
// the conversion runs inside guarded_command.
struct ReadOptions {
  std::vector<std::string> ids;
  std::string board;
  bool json = false;
  std::optional<std::string> timeline;
};

// The three request fields stay text for run_write to convert. The default scale is text too, so
// it goes through the same parser as one given on the command line.
struct WriteOptions {
  std::string id;
  std::string value;
  std::string scale = "0";
  std::string board;
  bool json = false;
  std::optional<std::string> timeline;
};

// `step` points at a step the Session owns, so a Request must not outlive its session.
struct Request {
  int32_t id;
  const SessionStep *step;
};

// A step without a status counts as failed, just like one with a non-zero status.
bool succeeded(const SessionStep &step) { return step.result.status && *step.result.status == 0; }

// The value and scale come from the step's result, not from the command line. A fan-control value
// is shown in hex and any other in decimal; `sensor` is null for an id outside the catalogue,
// which therefore gets decimal too.
std::string write_line(int32_t id, const CatalogueSensor *sensor, const StepResult &result) {
  std::string value = sensor != nullptr && sensor->kind == HWM_KIND_FAN_CONTROL
                          ? hex(result.value, 16)
                          : std::to_string(result.value);
  return sensor_prefix(id, sensor) + step_status(result) + "  value " + value + " / " +
         std::to_string(result.scale);
}

// The start-up steps are shown with --trace, or when one of them failed or
// committed a violation.
void print_requests(std::ostream &out, Session &session, const SessionStep &load,
                    const SessionStep &init, const std::vector<Request> &requests, bool writes,
                    const Reporting &reporting) {
  // One flag covers both start-up lines, so a failed init brings up the load line as well. A
  // violation in either step also sets it, so the violations printed below never appear without
  // their step's line.
  bool startup = reporting.trace || !succeeded(load) || !succeeded(init) ||
                 !load.violations.empty() || !init.violations.empty();
  // The list holds pointers because an initializer list of the steps themselves would copy them,
  // traces included.
  for (const SessionStep *step : {&load, &init}) {
    if (startup) {
      out << step->name << ": " << step_status(step->result) << '\n';
    }
    print_step_details(out, session, *step, reporting.trace, std::string(4, ' '));
  }
  for (const Request &request : requests) {
    const CatalogueSensor *sensor = find_sensor(request.id);
    const StepResult &result = request.step->result;
    out << (writes ? write_line(request.id, sensor, result)
                   : sensor_line(request.id, sensor, &result))
        << '\n';
    print_step_details(out, session, *request.step, reporting.trace, std::string(7, ' '));
  }
}

// Extends the document of startup_json with one entry per request, in request order. Reads and
// writes share this code and differ in the fields of an entry and in the key of the list.
ordered_json requests_json(const std::string &board, const SessionStep &load,
                           const SessionStep &init, const std::vector<Request> &requests,
                           bool writes, const Reporting &reporting) {
  ordered_json document = startup_json(board, load, init, reporting.trace);
  ordered_json list = ordered_json::array();
  for (const Request &request : requests) {
    const CatalogueSensor *sensor = find_sensor(request.id);
    const StepResult &result = request.step->result;
    // For a write, sensor_json gets no result; status, value and scale are then filled in from the
    // step below.
    ordered_json json = sensor_json(request.id, sensor, writes ? nullptr : &result);
    if (writes) {
      json["status"] = step_status(result);
      // Stays a JSON number for every kind of sensor, whereas write_line prints fan-control values
      // in hex.
      json["value"] = result.value;
      json["scale"] = result.scale;
    }
    add_step_details(json, *request.step, reporting.trace);
    list.push_back(json);
  }
  // The key follows the command, and the single request of `hwmsim write` is still a list, of one
  // entry.
  document[writes ? "writes" : "reads"] = list;
  return document;
}

// Common output of both commands. The JSON branch also passes the session's spool, because the
// document holds only references to the trace lines kept there.
void show(CommandContext &context, Session &session, const BoardChoice &board,
          const SessionStep &load, const SessionStep &init, const std::vector<Request> &requests,
          bool writes, bool json) {
  if (json) {
    write_json_document(context.io.out,
                        requests_json(board.name, load, init, requests, writes, context.reporting),
                        3, session.spool());
  } else {
    print_requests(context.io.out, session, load, init, requests, writes, context.reporting);
  }
}

// Goes by whether the option occurred, not by its text, because an unset string and an empty
// argument look alike.
std::optional<std::string> board_path(const CLI::Option *option, const std::string &path) {
  return option->count() > 0 ? std::optional(path) : std::nullopt;
}

// Every id is converted before the board is chosen and the session is built, so an id that
// parse_sensor_id rejects by throwing ends the command before any step has run.
int run_reads(const ReadOptions &options, const CLI::Option *board_option,
              CommandContext &context) {
  std::vector<int32_t> ids;
  for (const std::string &text : options.ids) {
    ids.push_back(parse_sensor_id(text));
  }
  BoardChoice board = choose_board(board_path(board_option, options.board));
  // One step per id on top of the start-up steps: three ids plan kStartupSteps + 3. An id given
  // twice is read twice and counts twice.
  context.plan_steps(kStartupSteps + ids.size());
  Session session(board.profile, context.provider,
                  command_session(context.reporting.trace, options.json));
  return with_timeline(options.timeline, "hwmsim read, board " + board.name, board.profile, session,
                       [&] {
                         // The steps run in this order: load, init, then the reads. The references
                         // stay in use until show, while later reads add steps to the session.
                         const SessionStep &load = session.load();
                         const SessionStep &init = session.init();
                         std::vector<Request> requests;
                         // All reads finish before anything is shown. If one throws, show is not
                         // reached, so the results of the earlier reads are not printed either.
                         for (int32_t id : ids) {
                           requests.push_back({id, &session.read(id)});
                         }
                         show(context, session, board, load, init, requests, false, options.json);
                         // Runs after show, so the violations that --strict lists are written
                         // after the results.
                         return finish_session(session, context.reporting, context.io.err);
                       });
}

// Follows the same path as run_reads with exactly one request. Id, value and scale are all
// converted before the session exists, so a bad scale also stops the command before load.
int run_write(const WriteOptions &options, const CLI::Option *board_option,
              CommandContext &context) {
  int32_t id = parse_sensor_id(options.id);
  uint64_t value = parse_request_value(options.value);
  uint32_t scale = parse_request_scale(options.scale);
  BoardChoice board = choose_board(board_path(board_option, options.board));
  context.plan_steps(kStartupSteps + 1);
  Session session(board.profile, context.provider,
                  command_session(context.reporting.trace, options.json));
  return with_timeline(options.timeline, "hwmsim write, board " + board.name, board.profile,
                       session, [&] {
                         const SessionStep &load = session.load();
                         const SessionStep &init = session.init();
                         // A list of one, so that show and the functions under it serve both
                         // commands.
                         std::vector<Request> requests = {{id, &session.write(id, value, scale)}};
                         show(context, session, board, load, init, requests, true, options.json);
                         return finish_session(session, context.reporting, context.io.err);
                       });
}

}  // namespace

// CLI11 keeps references to the bound fields and runs the callbacks during parsing, after this
// function has returned. Each options struct is therefore held by a shared_ptr that its callback
// copies. `context` is captured by reference and must outlive the parse.
void add_request_commands(CLI::App &app, CommandContext &context) {
  CLI::App *read = app.add_subcommand(
      "read", "Start the provider (load, init), then read each sensor id in turn");
  auto read_options = std::make_shared<ReadOptions>();
  read->add_option("id", read_options->ids,
                   "Sensor ids: 32-bit integers, decimal or hex with 0x; an id outside the "
                   "catalogue is an ordinary request")
      ->required()
      ->type_name("ID");
  // The option itself is kept because board_path asks it, after parsing, whether it was given.
  CLI::Option *read_board = add_board_option(*read, read_options->board);
  read->add_flag("--json", read_options->json, "Print the results as one JSON document");
  add_timeline_option(*read, read_options->timeline);
  read->callback([read_options, read_board, &context] {
    // A CLI11 callback returns nothing, so the exit status travels through the context.
    context.exit_status = guarded_command(
        context.io.err, [&] { return run_reads(*read_options, read_board, context); });
  });

  CLI::App *write = app.add_subcommand(
      "write", "Start the provider (load, init), then write one value to a sensor id");
  auto write_options = std::make_shared<WriteOptions>();
  // CLI11 fills positionals in the order they are added, so the id must be registered before the
  // value.
  write->add_option("id", write_options->id, "Sensor id: a 32-bit integer")
      ->required()
      ->type_name("ID");
  write
      ->add_option("value", write_options->value,
                   "The request's 64-bit value, decimal or hex with 0x")
      ->required()
      ->type_name("VALUE");
  write->add_option("--scale", write_options->scale, "The request's 32-bit scale (default 0)")
      ->type_name("SCALE");
  CLI::Option *write_board = add_board_option(*write, write_options->board);
  write->add_flag("--json", write_options->json, "Print the result as one JSON document");
  add_timeline_option(*write, write_options->timeline);
  write->callback([write_options, write_board, &context] {
    context.exit_status = guarded_command(
        context.io.err, [&] { return run_write(*write_options, write_board, context); });
  });
}

}  // namespace hwmsim
