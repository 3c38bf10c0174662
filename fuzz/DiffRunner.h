// Runs a fuzz case on two platforms side by side, the built-in provider on
// one and another provider (a firmware image on an engine) on the other, and
// finds the first step at which they differ: its status, the request's value
// and scale, any access or host call of its trace, what it left in the host
// context, or a fault or runaway on one side only. Steps that only one
// provider can serve (requests against catalogues built from the input) are
// left out.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "FuzzCase.h"
#include "Platform.h"

namespace hwmfuzz {

class DiffRunner {
 public:
  using ProviderFactory = std::function<std::unique_ptr<hwmsim::Provider>()>;

  // `other_name` names the second side in messages ("emulated image").
  DiffRunner(const ProviderFactory &other, std::string other_name);

  // The first difference of the case, with what each side did; nullopt
  // when the two agree on every step.
  std::optional<std::string> run(const Case &fuzz_case);

 private:
  // What one side did in one step.
  struct Outcome {
    hwmsim::StepResult result;
    // The exception that ended the step, "runaway: ..." or "fault: ...".
    std::string error;
    hwmsim::ContextRecord context;
  };
  using Action = std::function<hwmsim::StepResult(hwmsim::Platform &)>;

  // Runs `action` on both sides and compares; returns the difference.
  std::optional<std::string> both(const std::string &what, const Action &action,
                                  std::optional<hwmsim::StepResult> *builtin_result = nullptr);
  Outcome outcome(hwmsim::Platform &platform, const Action &action);
  std::string describe(const std::string &what, const Outcome &builtin, const Outcome &other,
                       const std::string &difference) const;

  hwmsim::Platform builtin_;
  hwmsim::Platform other_;
  std::string other_name_;
  std::size_t step_index_ = 0;
};

}  // namespace hwmfuzz
