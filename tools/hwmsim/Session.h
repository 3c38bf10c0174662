// One run of the provider on the simulated platform for the sensors, read
// and write commands: the board, the start-up (load, then init) and the
// requests, each kept with its trace and violations.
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
  StepResult result;
};

class Session {
 public:
  explicit Session(
      const BoardProfile &profile,
      const ProviderFactory &make_provider = [] { return std::make_unique<BuiltinProvider>(); });

  // Each runs one step and keeps it. A runaway wait leaves as RunawayWait
  // naming the step.
  const SessionStep &load();
  const SessionStep &init();
  const SessionStep &read(int32_t id);
  const SessionStep &write(int32_t id, uint64_t value, uint32_t scale);

  // Every violation so far, each as "STEP: VIOLATION".
  std::vector<std::string> violations() const;

  // Every step so far, in the order they ran.
  const std::deque<SessionStep> &steps() const { return steps_; }

 private:
  template <typename Run>
  const SessionStep &record(std::string name, Run run);

  Platform platform_;
  std::deque<SessionStep> steps_;
};

// How a command shows its steps: the global --trace and --strict flags.
struct Reporting {
  bool trace = false;
  bool strict = false;
};

// The human form of a step's trace and violations, each line indented: with
// `trace` the annotated trace and every violation, without it one line that
// names the first few violations.
void print_step_details(std::ostream &out, TraceAnnotator &annotator, const StepResult &result,
                        bool trace, const std::string &indent);

// The JSON members "trace" (with --trace) and "violations" of a step.
void add_step_details(nlohmann::ordered_json &json, const StepResult &result, bool trace);

// A JSON document's head: the board's name and the load and init steps.
nlohmann::ordered_json startup_json(const std::string &board, const SessionStep &load,
                                    const SessionStep &init, bool trace);

// The exit status of a command that ran to its end: 4 under --strict when the
// platform reported a violation, each then listed on `err`; 0 otherwise.
int finish_session(const Session &session, const Reporting &reporting, std::ostream &err);

}  // namespace hwmsim
