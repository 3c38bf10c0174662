// The simulated platform: one board, the substitute host and the provider
// behind it, driven one scenario step at a time. Each step returns what the
// host saw and the trace of what the provider did.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Board.h"
#include "BoardProfile.h"
#include "Provider.h"
#include "SubstituteHost.h"
#include "Trace.h"

namespace hwmsim {

struct StepResult {
  // The IA32 status code; nullopt when the hook slot was NULL (NO_HOOK).
  std::optional<uint32_t> status;
  // The request afterwards, or the value a peek read.
  uint64_t value = 0;
  uint32_t scale = 0;
  // Every access and host call of the step, with its violations.
  Trace trace;
};

// The context fields a scenario may poke and peek.
enum class ContextField { variant_key, device_flags, provider_flags, value, scale };

// What the host context shows a scenario.
struct ContextRecord {
  uint32_t provider_flags = 0;
  uint32_t device_flags = 0;
  uint32_t variant_key = 0;
  uint64_t value = 0;
  uint32_t scale = 0;
  bool aux_ppi = false;
  // Each slot's hook by name; nullopt for an empty slot.
  std::array<std::optional<std::string>, HWM_HOOK_SLOTS> hooks;
  // The SensorId of each leading cache slot that holds the marker.
  std::vector<int32_t> cache;
  struct Current {
    bool marker = false;
    int32_t sensor_id = 0;
    std::optional<unsigned> position;
  } current;
};

class Platform {
 public:
  explicit Platform(const BoardProfile &profile,
                    std::unique_ptr<Provider> provider = std::make_unique<BuiltinProvider>());
  Platform(const Platform &) = delete;
  Platform &operator=(const Platform &) = delete;

  // Starts over on `profile`, as a platform constructed on it would, with
  // the buffers and the context of this one: what a fuzzer running case
  // after case needs. With Reload::deferred the provider's copy is left to
  // the next load(): a fresh context has no hooks, so nothing of the
  // provider runs before one, and an engine whose load is costly loads once.
  enum class Reload { now, deferred };
  void reset(const BoardProfile &profile, Reload reload = Reload::now);

  // A new boot: a fresh context, a fresh copy of the provider, its entry
  // point. The board's device state carries on.
  StepResult load();
  // Hook slot 1 with the context.
  StepResult init();
  // A request {id, 0, value, scale} through slot 5 or 6.
  StepResult read(int32_t id, uint64_t value = 0, uint32_t scale = 0);
  StepResult write(int32_t id, uint64_t value, uint32_t scale = 0);
  StepResult call(unsigned slot, int32_t id = 0, uint64_t value = 0, uint32_t scale = 0);

  // Untraced, without device side effects.
  StepResult poke(Board::Space space, uint32_t reg, uint8_t value, uint8_t ldn = 0);
  StepResult poke(ContextField field, uint64_t value);
  StepResult peek(Board::Space space, uint32_t reg, uint8_t ldn = 0);
  StepResult peek(ContextField field);

  ContextRecord context() const;

  // Runs provider code with the board active and returns what it did. A
  // runaway wait or step throws RunawayWait; the body must hold no object with a
  // destructor across its provider calls.
  Trace capture(const std::function<void()> &body);
  // Hands back a step's trace once it has been read: the next step records
  // into its buffers instead of allocating new ones.
  void recycle(Trace &&trace) { spare_ = std::move(trace); }

  HWM_HOST_CONTEXT &host_context() { return host_.context(); }
  SubstituteHost &host() { return host_; }
  Board &board() { return *board_; }
  const Provider &provider() const { return *provider_; }

 private:
  StepResult hook_step(unsigned slot, HWM_SENSOR_REQUEST *request);
  // Runs body with the board active; a runaway wait or step jumps back here
  // and leaves as RunawayWait.
  void guarded(const std::function<void()> &body);
  StepResult finish(StepResult result);

  Trace trace_;
  Trace spare_;
  // Made afresh by reset().
  std::optional<Board> board_;
  SubstituteHost host_;
  std::unique_ptr<Provider> provider_;
};

}  // namespace hwmsim
