// Runs a fuzz case on two platforms side by side, the built-in provider on
// one and another provider (a firmware image on an engine) on the other, and
// finds the first step at which they differ: its status, the request's value
// and scale, any access or host call of its trace, what it left in the host
// context, or a fault or runaway on one side only. Steps that only one
// provider can serve (requests against catalogues built from the input) are
// left out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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
  // What a step left in the host context, as plain values: hook slots by
  // the names their provider gives them, the cache by its ids.
  struct ContextView {
    uint32_t provider_flags = 0;
    uint32_t device_flags = 0;
    uint32_t variant_key = 0;
    uint64_t value = 0;
    uint32_t scale = 0;
    bool aux_ppi = false;
    std::array<std::string_view, HWM_HOOK_SLOTS> hooks{};
    std::array<int32_t, HWM_LOOKUP_CACHE_SLOTS> cache{};
    std::size_t cached = 0;
    bool current_marker = false;
    int32_t current_id = 0;
    std::optional<unsigned> current_position;
    bool operator==(const ContextView &) const = default;
  };
  // One platform, with the names of the hooks its provider installed since
  // its last load.
  struct Side {
    std::unique_ptr<hwmsim::Platform> platform;
    std::deque<std::pair<HWM_HOOK, std::string>> hook_names;
    std::string_view hook_name(HWM_HOOK hook);
    ContextView context();
  };
  // What one side did in one step.
  struct Outcome {
    hwmsim::StepResult result;
    // The exception that ended the step, "runaway: ..." or "fault: ...".
    std::string error;
    ContextView context;
  };
  using Action = std::function<hwmsim::StepResult(hwmsim::Platform &)>;
  using Label = std::function<std::string()>;

  // Runs `action` on both sides and compares; the difference, described by
  // `what` ("read of id 14 ..."), or nullopt. Keeps the built-in side's
  // result in `builtin_result` when given one.
  std::optional<std::string> both(const Label &what, const Action &action,
                                  std::optional<hwmsim::StepResult> *builtin_result = nullptr);
  static Outcome outcome(Side &side, const Action &action);
  std::optional<std::string> round_trip(const Step &step);
  std::string describe(const std::string &what, const Outcome &builtin, const Outcome &other,
                       const std::string &difference) const;

  ProviderFactory make_other_;
  Side builtin_;
  Side other_;
  std::string other_name_;
  std::size_t step_index_ = 0;
  // Trace records the built-in side has made in the case so far.
  std::size_t records_ = 0;
};

}  // namespace hwmfuzz
