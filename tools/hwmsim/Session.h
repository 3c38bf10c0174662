// One run of the provider on the simulated platform for the sensors, read
// and write commands: the board, the start-up (load, then init) and the
// requests. Each step is formatted as it ends (its violations, and with
// --trace its trace in the form the command prints) and, in the commands,
// its records are dropped then: memory does not grow with the steps.
#pragma once

#include <cstdint>
#include <deque>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "BoardProfile.h"
#include "Platform.h"
#include "Scenario.h"
#include "Spool.h"
#include "TraceAnnotator.h"

namespace hwmsim {

// The board a command runs on: the default board, or a profile file.
struct BoardChoice {
  BoardProfile profile;
  // "default", or the file name as given.
  std::string name;
};

// Reads `path` as a board profile, or takes the default board when there is
// no path. A missing file or a refused profile is an InputError.
BoardChoice choose_board(const std::optional<std::string> &path);

struct SessionStep {
  // "load", "init", "read 14", "write 95".
  std::string name;
  // The records are empty once dropped.
  StepResult result;
  std::vector<std::string> violations;
  // The trace as the command prints it, in the session's spool: one line
  // per record, or the annotated lines; empty without --trace.
  Spool::Segment details;
};

// The form in which a session keeps each step's trace for its output.
enum class StepDetails { none, annotated, lines };

struct SessionOptions {
  StepDetails details = StepDetails::none;
  // Whether a step keeps its records once formatted.
  bool keep_records = true;
};

class Session {
 public:
  explicit Session(
      const BoardProfile &profile,
      const ProviderFactory &make_provider = [] { return std::make_unique<BuiltinProvider>(); },
      SessionOptions options = {});

  // Each runs one step and keeps it. A runaway wait leaves as RunawayWait
  // naming the step.
  const SessionStep &load();
  const SessionStep &init();
  const SessionStep &read(int32_t id);
  const SessionStep &write(int32_t id, uint64_t value, uint32_t scale);

  // Sees each step with its records as it ends, before they are dropped.
  void observe(std::function<void(const SessionStep &step)> observer) {
    observer_ = std::move(observer);
  }

  // Every violation so far, each as "STEP: VIOLATION".
  std::vector<std::string> violations() const;

  // Every step so far, in the order they ran.
  const std::deque<SessionStep> &steps() const { return steps_; }

  Spool &spool() { return spool_; }

 private:
  template <typename Run>
  const SessionStep &record(std::string name, Run run);

  Platform platform_;
  SessionOptions options_;
  std::function<void(const SessionStep &step)> observer_;
  TraceAnnotator annotator_;
  Spool spool_;
  std::deque<SessionStep> steps_;
};

// The options of a command that prints its steps at the end: details in the
// form it prints, no records kept.
SessionOptions command_session(bool trace, bool json);

// How a command shows its steps: the global --trace and --strict flags.
struct Reporting {
  bool trace = false;
  bool strict = false;
};

// The human form of a step's trace and violations, each line indented: with
// a trace the annotated trace and every violation, without it one line that
// names the first few violations.
void print_step_details(std::ostream &out, Session &session, const SessionStep &step, bool trace,
                        const std::string &indent);

// The annotated trace of `trace` and its violations, each line indented.
void print_annotated_trace(std::ostream &out, TraceAnnotator &annotator, const Trace &trace,
                           const std::string &indent);

// The JSON members "trace" (with --trace) and "violations" of a step; the
// trace stands for the session's spooled lines, which json_document writes.
void add_step_details(nlohmann::ordered_json &json, const SessionStep &step, bool trace);

// A JSON document's head: the board's name and the load and init steps.
nlohmann::ordered_json startup_json(const std::string &board, const SessionStep &load,
                                    const SessionStep &init, bool trace);

// The exit status of a command that ran to its end: 4 under --strict when the
// platform reported a violation, each then listed on `err`; 0 otherwise.
int finish_session(const Session &session, const Reporting &reporting, std::ostream &err);

}  // namespace hwmsim
