// Runs a fuzz case on the simulated platform and checks, after every step,
// what must hold whatever the board and the requests: the protocol checks
// stay silent, failed requests leave the request record alone, ids outside
// the catalogue are refused without a register access, the lookup cache
// keeps its prefix and slot rules, a request touches only its own family's
// hardware and a family-7 request gives the window back, a fan-control block
// read and written back leaves its window as it was, and requests against
// catalogues built from the input resolve as the lookup and selection rules
// say. A broken invariant is reported on standard error and aborts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "FuzzCase.h"
#include "Platform.h"

namespace hwmfuzz {

class CaseRunner {
 public:
  // Checks::off runs the same steps without any invariant, to measure what
  // the checks cost.
  enum class Checks { on, off };
  explicit CaseRunner(Checks checks = Checks::on);
  // Runs a case from a fresh platform on its board; the platform, contexts
  // and buffers of the previous case are reused, not reallocated.
  void run(const Case &fuzz_case);

 private:
  using RequestBytes = std::array<uint8_t, sizeof(HWM_SENSOR_REQUEST)>;

  // One hook slot called with a request, as the host calls it.
  struct HookCall {
    HWM_HOOK hook = nullptr;
    EFI_STATUS status = EFI_SUCCESS;
    RequestBytes before{};
    HWM_SENSOR_REQUEST after{};
    hwmsim::Trace trace;
  };

  // Window bytes by (in the mmio window, offset), with what they held.
  using WindowBytes = std::map<std::pair<bool, uint32_t>, uint8_t>;

  void run_step(const Step &step);
  void load();
  void init();
  // A read, write or call step: the call and its checks.
  void request(unsigned slot, const Step &step);
  HookCall call(unsigned slot, int32_t id, uint64_t value, uint32_t scale);
  void check_call(const HookCall &call, int32_t id, uint64_t value, uint32_t scale);
  void check_request_hook(const HookCall &call, int32_t id, uint64_t value, uint32_t scale);
  void check_violations(const hwmsim::Trace &trace);
  void check_cache();
  // `what` and `id` name the request in messages: "read", 14.
  void check_family(const hwmsim::Trace &trace, uint8_t family, uint8_t kind, bool writes,
                    const char *what, int32_t id);
  void check_window_released();
  void round_trip(int32_t id);
  // A request against a one-entry catalogue built from the step: the
  // detectors, then the variants (each returns the position the lookup and
  // selection should take), the index, the call and its checks.
  void custom_request(const Step &step);
  std::optional<std::size_t> build_custom_detectors(const Step &step);
  std::optional<std::size_t> build_custom_variants(const Step &step);
  const HWM_CATALOGUE_INDEX *build_custom_index(int32_t id);
  HookCall serve_custom(const Step &step, const HWM_CATALOGUE_INDEX *index);
  void check_custom_request(const Step &step, const HookCall &call);
  void check_custom_resolution(const Step &step, const HookCall &call,
                               std::optional<std::size_t> detector,
                               std::optional<std::size_t> variant);
  // Adds the window bytes the last call stored to, unless already there.
  void note_window_writes(WindowBytes &original);
  [[noreturn]] void fail(const std::string &what) const;

  // The catalogue of a custom_request: one entry, or none for an id
  // outside 0 to 261.
  struct CustomCatalogue {
    std::array<HWM_SENSOR_DETECTOR, kMaxDetectors> detectors{};
    std::array<const HWM_SENSOR_DETECTOR *, kMaxDetectors + 1> detector_list{};
    std::array<HWM_SENSOR_VARIANT, kMaxVariants> variants{};
    std::array<const HWM_SENSOR_VARIANT *, kMaxVariants + 1> variant_list{};
    HWM_SENSOR_ENTRY entry{};
    std::array<HWM_CATALOGUE_INDEX, 2> index{};
  };

  const Case *case_ = nullptr;
  bool checked_;
  hwmsim::Platform platform_;
  // The context of custom requests, apart from the host's so that its cache
  // never holds their entries.
  std::unique_ptr<HWM_HOST_CONTEXT> custom_context_ = std::make_unique<HWM_HOST_CONTEXT>();
  CustomCatalogue custom_;
  // The SensorId of every slot the cache should hold, in slot order.
  std::vector<int32_t> cache_;
  std::size_t step_index_ = 0;
};

}  // namespace hwmfuzz
