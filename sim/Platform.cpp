// Scenario steps on the simulated platform.
#include "Platform.h"

#include <setjmp.h>
#include <stdexcept>

#include "Format.h"

namespace hwmsim {

namespace {

StepResult peeked(uint64_t value) {
  StepResult result;
  result.value = value;
  return result;
}

}  // namespace

// Member order matters here: trace_ is declared before board_ and host_, which both take it by
// reference. The provider gets its host before its first load, and no entry point runs yet, so
// that is left to load().
Platform::Platform(const BoardProfile &profile, std::unique_ptr<Provider> provider)
    : board_(std::in_place, profile, trace_),
      host_(trace_, profile.host),
      provider_(std::move(provider)) {
  provider_->attach(host_);
  provider_->load();
}

// Rebuilds the board in place, so a reference taken earlier from board() is no longer valid
// afterwards. The host object stays the same one, which keeps the provider's attachment good
// without another attach.
void Platform::reset(const BoardProfile &profile, Reload reload) {
  trace_.clear();
  board_.emplace(profile, trace_);
  host_.set_statuses(profile.host);
  host_.new_boot();
  if (reload == Reload::now) {
    provider_->load();
  }
}

// Both activations are built before sigsetjmp, so they are undone on the normal return and on the
// throw alike. A runaway jumps out of body without running destructors in the frames it skips; the
// exception is raised only once control is back in this frame.
void Platform::guarded(const std::function<void()> &body) {
  Board::Activation activation(*board_);
  SubstituteHost::Activation host_activation(host_);
  sigjmp_buf abort_point;
  board_->set_abort_point(&abort_point);
  if (sigsetjmp(abort_point, 1) == 0) {
    body();
    board_->set_abort_point(nullptr);
    return;
  }
  // The jump buffer is a local of this call, so the board must drop its pointer before the frame
  // goes away.
  board_->set_abort_point(nullptr);
  throw RunawayWait(board_->stop_reason());
}

StepResult Platform::finish(StepResult result) {
  result.trace = trace_.take(std::move(spare_));
  return result;
}

// The fresh context and the provider's reload come before the entry point, which runs under
// guarded. If it runs away, the exception leaves here and no StepResult is made.
StepResult Platform::load() {
  trace_.clear();
  host_.new_boot();
  provider_->load();
  EFI_STATUS status = EFI_SUCCESS;
  guarded([&] { status = provider_->enter(nullptr, host_.pei_services()); });
  StepResult result;
  result.status = to_ia32_status(status);
  return finish(std::move(result));
}

// The slot is used as an index unchecked, so callers must keep it below HWM_HOOK_SLOTS. With an
// empty slot the status stays nullopt and the request comes back unchanged: value 7 and scale 2
// are returned as 7 and 2.
StepResult Platform::hook_step(unsigned slot, HWM_SENSOR_REQUEST *request) {
  trace_.clear();
  StepResult result;
  HWM_HOOK hook = host_.context().Hooks[slot];
  if (hook != nullptr) {
    EFI_STATUS status = EFI_SUCCESS;
    guarded([&] { status = provider_->call(hook, &host_.context(), request); });
    result.status = to_ia32_status(status);
  }
  if (request != nullptr) {
    result.value = request->Value;
    result.scale = request->Scale;
  }
  return finish(std::move(result));
}

StepResult Platform::init() { return hook_step(HWM_HOOK_INIT, nullptr); }

StepResult Platform::read(int32_t id, uint64_t value, uint32_t scale) {
  return call(HWM_HOOK_READ, id, value, scale);
}

StepResult Platform::write(int32_t id, uint64_t value, uint32_t scale) {
  return call(HWM_HOOK_WRITE, id, value, scale);
}

StepResult Platform::call(unsigned slot, int32_t id, uint64_t value, uint32_t scale) {
  if (slot >= HWM_HOOK_SLOTS) {
    throw std::out_of_range("hook slot out of range");
  }
  HWM_SENSOR_REQUEST request{id, 0, value, scale};
  return hook_step(slot, &request);
}

StepResult Platform::poke(Board::Space space, uint32_t reg, uint8_t value, uint8_t ldn) {
  board_->poke(space, reg, value, ldn);
  return {};
}

StepResult Platform::peek(Board::Space space, uint32_t reg, uint8_t ldn) {
  return peeked(board_->peek(space, reg, ldn));
}

StepResult Platform::poke(ContextField field, uint64_t value) {
  HWM_HOST_CONTEXT &context = host_.context();
  // Checked before any field is written, so a refused poke leaves the context as it was. For
  // scale, 0xFFFFFFFF is accepted and 0x100000000 throws; value takes all 64 bits.
  if (field != ContextField::value && value > UINT32_MAX) {
    throw std::out_of_range("value does not fit the 32-bit context field");
  }
  uint32_t narrow = static_cast<uint32_t>(value);
  switch (field) {
    case ContextField::variant_key:
      context.VariantKey = narrow;
      break;
    case ContextField::device_flags:
      context.DeviceFlags = narrow;
      break;
    case ContextField::provider_flags:
      context.ProviderFlags = narrow;
      break;
    case ContextField::value:
      context.Value = value;
      break;
    case ContextField::scale:
      context.Scale = narrow;
      break;
  }
  return {};
}

StepResult Platform::peek(ContextField field) {
  const HWM_HOST_CONTEXT &context = host_.context();
  switch (field) {
    case ContextField::variant_key:
      return peeked(context.VariantKey);
    case ContextField::device_flags:
      return peeked(context.DeviceFlags);
    case ContextField::provider_flags:
      return peeked(context.ProviderFlags);
    case ContextField::value:
      return peeked(context.Value);
    case ContextField::scale:
      return peeked(context.Scale);
  }
  // Reached only when field holds none of the enumerators.
  throw std::logic_error("unknown context field");
}

ContextRecord Platform::context() const {
  const HWM_HOST_CONTEXT &context = host_.context();
  ContextRecord record;
  record.provider_flags = context.ProviderFlags;
  record.device_flags = context.DeviceFlags;
  record.variant_key = context.VariantKey;
  record.value = context.Value;
  record.scale = context.Scale;
  // True only for the host's own PPI, compared by address; a different non-null pointer reads as
  // false.
  record.aux_ppi = context.AuxPpi == host_.aux_ppi();
  for (unsigned slot = 0; slot < HWM_HOOK_SLOTS; slot++) {
    if (context.Hooks[slot] != nullptr) {
      record.hooks[slot] = provider_->hook_name(context.Hooks[slot]);
    }
  }
  // Stops at the first slot without the marker: with marked, marked, unmarked, marked, only the
  // first two ids are recorded.
  for (const HWM_LOOKUP_SLOT &slot : context.LookupCache) {
    if (slot.Marker != HWM_LOOKUP_MARKER) {
      break;
    }
    record.cache.push_back(slot.SensorId);
  }
  record.current.marker = context.Current.Marker == HWM_LOOKUP_MARKER;
  record.current.sensor_id = context.Current.SensorId;
  // Without an entry, position stays nullopt, while the marker and sensor id are still reported.
  if (context.Current.Entry != nullptr) {
    record.current.position = provider_->entry_position(context.Current.Entry);
  }
  return record;
}

// Clearing first drops records left by a step that ended in an exception, since such a step never
// takes its trace.
Trace Platform::capture(const std::function<void()> &body) {
  trace_.clear();
  guarded(body);
  return trace_.take(std::move(spare_));
}

}  // namespace hwmsim
