// Scenarios: parsing a `hwmsim run` scenario, running its steps on the
// simulated platform and writing one JSON line per step.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "BoardProfile.h"
#include "Platform.h"

namespace hwmsim {

enum class Action { load, init, read, write, call, poke, peek, context };

struct Step {
  Action action = Action::load;
  // read, write, call
  unsigned slot = 0;
  int32_t id = 0;
  uint64_t value = 0;
  uint32_t scale = 0;
  // poke, peek: a board register, or a context field when space is nullopt
  std::optional<Board::Space> space;
  uint32_t reg = 0;
  uint8_t ldn = 0;
  ContextField field = ContextField::variant_key;
};

struct Scenario {
  BoardProfile board;
  std::vector<Step> steps;
};

// Parses a scenario; `origin` names it in messages and `folder` is where a
// board given as a path is looked for. Refusals are InputError.
std::unique_ptr<Scenario> parse_scenario(const std::string &text, const std::string &origin,
                                         const std::filesystem::path &folder);

// Reads and parses the scenario at `path` ("-": `in`), as `hwmsim run` does.
std::unique_ptr<Scenario> load_scenario(const std::string &path, std::istream &in);

// One step's output object, its keys in output order.
nlohmann::ordered_json step_output(std::size_t index, const Step &step, const StepResult &result,
                                   const std::optional<ContextRecord> &context);

// The same written to `out` as one line, a piece at a time: memory for a
// step's line does not grow with its trace.
void write_step_output(std::ostream &out, std::size_t index, const Step &step,
                       const StepResult &result, const std::optional<ContextRecord> &context);

std::string_view action_name(Action action);

using ProviderFactory = std::function<std::unique_ptr<Provider>()>;

// Sees each step once its line is written.
using StepObserver =
    std::function<void(std::size_t index, const Step &step, const StepResult &result)>;

// Runs every step and writes its line to `out` as soon as it has run. A
// runaway wait or step leaves as RunawayWait and a fault of the image as
// ImageFault, each naming the step, with nothing written for it.
void run_scenario(const Scenario &scenario, std::ostream &out, const ProviderFactory &make_provider,
                  const StepObserver &observe = {});

// Sees the scenario once it is parsed, before its first step runs.
using ScenarioObserver = std::function<void(const Scenario &scenario)>;

// `hwmsim run PATH` ("-": `in`): the exit status, 0 when every step ran, 2
// when the scenario is refused, 3 when a wait or a step runs away, 6 when the
// image faults.
int run_scenario_command(const std::string &path, std::istream &in, std::ostream &out,
                         std::ostream &err, const ProviderFactory &make_provider,
                         const StepObserver &observe = {}, const ScenarioObserver &parsed = {});

}  // namespace hwmsim
