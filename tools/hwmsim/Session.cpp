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

BoardChoice choose_board(const std::optional<std::string> &path) {
  if (!path) {
    return {default_profile(), "default"};
  }
  std::string text = read_input_file(*path, "board file");
  return {read_profile(parse_strict_json(text, *path), {*path, ""}), *path};
}

Session::Session(const BoardProfile &profile, const ProviderFactory &make_provider)
    : platform_(profile, make_provider()) {}

template <typename Run>
const SessionStep &Session::record(std::string name, Run run) {
  StepResult result;
  try {
    result = run();
  } catch (const RunawayWait &runaway) {
    throw RunawayWait(name + ": " + runaway.what());
  } catch (const ImageFault &fault) {
    throw ImageFault(name + ": " + fault.what());
  }
  steps_.push_back({std::move(name), std::move(result)});
  return steps_.back();
}

const SessionStep &Session::load() {
  return record("load", [this] { return platform_.load(); });
}

const SessionStep &Session::init() {
  return record("init", [this] { return platform_.init(); });
}

const SessionStep &Session::read(int32_t id) {
  return record("read " + std::to_string(id), [this, id] { return platform_.read(id); });
}

const SessionStep &Session::write(int32_t id, uint64_t value, uint32_t scale) {
  return record("write " + std::to_string(id),
                [this, id, value, scale] { return platform_.write(id, value, scale); });
}

std::vector<std::string> Session::violations() const {
  std::vector<std::string> all;
  for (const SessionStep &step : steps_) {
    for (const std::string &violation : violation_lines(step.result.trace)) {
      all.push_back(step.name + ": " + violation);
    }
  }
  return all;
}

void print_step_details(std::ostream &out, TraceAnnotator &annotator, const StepResult &result,
                        bool trace, const std::string &indent) {
  const std::vector<std::string> violations = violation_lines(result.trace);
  if (trace) {
    for (const std::string &line : annotator.annotate(result.trace)) {
      out << indent << line << '\n';
    }
    for (const std::string &violation : violations) {
      out << indent << "violation: " << violation << '\n';
    }
    return;
  }
  if (violations.empty()) {
    return;
  }
  out << indent << (violations.size() == 1 ? "violation: " : "violations: ") << violations[0];
  for (std::size_t i = 1; i < violations.size() && i < kViolationsShown; i++) {
    out << ", " << violations[i];
  }
  if (violations.size() > kViolationsShown) {
    out << " and " << violations.size() - kViolationsShown << " more (see --trace)";
  }
  out << '\n';
}

void add_step_details(nlohmann::ordered_json &json, const StepResult &result, bool trace) {
  if (trace) {
    json["trace"] = trace_lines(result.trace);
  }
  json["violations"] = violation_lines(result.trace);
}

nlohmann::ordered_json startup_json(const std::string &board, const SessionStep &load,
                                    const SessionStep &init, bool trace) {
  nlohmann::ordered_json document;
  document["board"] = board;
  for (const SessionStep *step : {&load, &init}) {
    nlohmann::ordered_json json;
    json["status"] = step_status(step->result);
    add_step_details(json, step->result, trace);
    document[step->name] = json;
  }
  return document;
}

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
