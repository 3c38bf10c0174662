// Board choice, the steps of a session and how their details are shown.
#include "Session.h"

#include <ostream>

#include "InputFile.h"
#include "Json.h"
#include "Message.h"
#include "Profile.h"
#include "Readings.h"

namespace hwmsim {

namespace {

// Violations shown on a step's summary line without --trace.
constexpr std::size_t kViolationsShown = 3;

}  // namespace

// The name returned with the profile is what the output shows as the board: "default", or the path
// exactly as given.
BoardChoice choose_board(const std::optional<std::string> &path) {
  if (!path) {
    return {default_profile(), "default"};
  }
  std::string text = read_input_file(*path, "board file");
  return {read_profile(parse_strict_json(text, *path), {*path, ""}), *path};
}

// Calls the factory once, so each session runs on the provider made for it.
Session::Session(const BoardProfile &profile, const ProviderFactory &make_provider,
                 SessionOptions options)
    : platform_(profile, make_provider()), options_(options) {}

// Without --trace no lines are kept. With it, JSON output gets one plain line per access and text
// output the annotated form.
SessionOptions command_session(bool trace, bool json) {
  StepDetails details = !trace ? StepDetails::none
                        : json ? StepDetails::lines
                               : StepDetails::annotated;
  return {details, false};
}

// Runs one step and stores what is shown of it later. A step that throws is not added to steps_,
// so the list holds completed steps only.
template <typename Run>
const SessionStep &Session::record(std::string name, Run run) {
  StepResult result;
  // Both faults are thrown again as the same type with the step's name in front, as in "read 5:
  // ...", so callers can still tell them apart. Other exceptions pass through unchanged.
  try {
    result = run();
  } catch (const RunawayWait &runaway) {
    throw RunawayWait(name + ": " + runaway.what());
  } catch (const ImageFault &fault) {
    throw ImageFault(name + ": " + fault.what());
  }
  // Callers keep the returned reference while later steps are added, so steps_ must be a container
  // whose emplace_back leaves existing elements in place.
  SessionStep &step = steps_.emplace_back();
  step.name = std::move(name);
  step.result = std::move(result);
  const Trace &trace = step.result.trace;
  step.violations = violation_lines(trace);
  // Marks where this step's lines begin. If the spool holds 120 bytes and the step appends 80, its
  // details cover bytes 120 to 200; with no details kept, the range is empty.
  uint64_t start = spool_.size();
  if (options_.details == StepDetails::annotated) {
    for (const std::string &line : annotator_.annotate(trace)) {
      spool_.append(line);
      spool_.append("\n");
    }
  } else if (options_.details == StepDetails::lines) {
    std::string line;
    for (const Access &access : trace.accesses) {
      // The buffer is reused for every access and append_trace_line only adds to it, so it has to
      // be cleared first.
      line.clear();
      append_trace_line(line, trace, access);
      line += '\n';
      spool_.append(line);
    }
  }
  step.details = spool_.since(start);
  // The observer runs before the trace is given up, so it still sees every access.
  if (observer_) {
    observer_(step);
  }
  if (!options_.keep_records) {
    // Violations and details have been taken from the trace by now. The assignment after the move
    // leaves the stored step with a definitely empty trace; `trace` above refers to the same
    // object.
    platform_.recycle(std::move(step.result.trace));
    step.result.trace = {};
  }
  return step;
}

// The step name is also the key of this step in startup_json, so renaming it changes the JSON
// output.
const SessionStep &Session::load() {
  return record("load", [this] { return platform_.load(); });
}

const SessionStep &Session::init() {
  return record("init", [this] { return platform_.init(); });
}

const SessionStep &Session::read(int32_t id) {
  return record("read " + std::to_string(id), [this, id] { return platform_.read(id); });
}

// The step's name carries the id but not the value or scale, so two writes to one sensor share a
// name.
const SessionStep &Session::write(int32_t id, uint64_t value, uint32_t scale) {
  return record("write " + std::to_string(id),
                [this, id, value, scale] { return platform_.write(id, value, scale); });
}

// Flattens the steps in the order they ran, each violation prefixed with its step's name.
std::vector<std::string> Session::violations() const {
  std::vector<std::string> all;
  for (const SessionStep &step : steps_) {
    for (const std::string &violation : step.violations) {
      all.push_back(step.name + ": " + violation);
    }
  }
  return all;
}

// With `trace`, prints the lines spooled when the step ran and then every violation on its own
// line. Without it, prints at most one summary line, and nothing for a step without violations.
void print_step_details(std::ostream &out, Session &session, const SessionStep &step, bool trace,
                        const std::string &indent) {
  const std::vector<std::string> &violations = step.violations;
  if (trace) {
    session.spool().read_lines(step.details,
                               [&](std::string_view line) { out << indent << line << '\n'; });
    for (const std::string &violation : violations) {
      out << indent << "violation: " << violation << '\n';
    }
    return;
  }
  if (violations.empty()) {
    return;
  }
  // Five violations a to e print as "violations: a, b, c and 2 more (see --trace)"; a single one
  // takes the singular label.
  out << indent << (violations.size() == 1 ? "violation: " : "violations: ") << violations[0];
  for (std::size_t i = 1; i < violations.size() && i < kViolationsShown; i++) {
    out << ", " << violations[i];
  }
  if (violations.size() > kViolationsShown) {
    out << " and " << violations.size() - kViolationsShown << " more (see --trace)";
  }
  out << '\n';
}

// Works on a trace directly, for callers that have no session or spool. The caller supplies the
// annotator and can use one for all its steps, as record does.
void print_annotated_trace(std::ostream &out, TraceAnnotator &annotator, const Trace &trace,
                           const std::string &indent) {
  for (const std::string &line : annotator.annotate(trace)) {
    out << indent << line << '\n';
  }
  for (const std::string &violation : violation_lines(trace)) {
    out << indent << "violation: " << violation << '\n';
  }
}

// The trace entry only refers to a range of the spool, so the document must be written with the
// spool of the same session. The violations key is present even when the list is empty.
void add_step_details(nlohmann::ordered_json &json, const SessionStep &step, bool trace) {
  if (trace) {
    json["trace"] = spooled_list(step.details);
  }
  json["violations"] = step.violations;
}

nlohmann::ordered_json startup_json(const std::string &board, const SessionStep &load,
                                    const SessionStep &init, bool trace) {
  nlohmann::ordered_json document;
  document["board"] = board;
  for (const SessionStep *step : {&load, &init}) {
    nlohmann::ordered_json json;
    json["status"] = step_status(step->result);
    add_step_details(json, *step, trace);
    document[step->name] = json;
  }
  return document;
}

// Only violations under --strict change the exit status here: a request that returned a failing
// status still ends in 0.
int finish_session(const Session &session, const Reporting &reporting, std::ostream &err) {
  std::vector<std::string> violations = session.violations();
  if (!reporting.strict || violations.empty()) {
    return 0;
  }
  for (const std::string &violation : violations) {
    err << "hwmsim: violation in " << violation << '\n';
  }
  return kExitViolations;
}

}  // namespace hwmsim
