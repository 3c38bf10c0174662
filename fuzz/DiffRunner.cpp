// The steps of a fuzz case on the built-in provider and on another provider,
// compared step by step.
#include "DiffRunner.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "Format.h"

namespace hwmfuzz {

namespace {

using hwmsim::Access;
using hwmsim::AccessDetail;
using hwmsim::AccessKind;
using hwmsim::ContextRecord;
using hwmsim::StepResult;
using hwmsim::Trace;

// A firmware image's load and its calls cost the emulated engine far more
// than the built-in provider, so a case runs at most this many boots,
// further loads being left out, and this many hook steps.
constexpr unsigned kMaxBoots = 3;
constexpr unsigned kMaxRequests = 24;
// A case ends at the first step after its built-in side has made this many
// trace records (TSC reads included): the emulated engine's cost grows with
// them, and the few cases above it (2 in 100 of a grown corpus, up to
// 124,000 records, against 1,200 for the median) would take most of the
// fuzzer's time.
constexpr std::size_t kMaxRecords = 12'000;

// Trace records shown of each side at most.
constexpr std::size_t kShownRecords = 40;

bool has_detail(AccessKind kind) {
  return kind == AccessKind::cpuid || kind == AccessKind::locate_ppi ||
         kind == AccessKind::install_ppi || kind == AccessKind::service_call;
}

bool same_detail(const AccessDetail &a, const AccessDetail &b) {
  return a.registers == b.registers && std::memcmp(&a.guid, &b.guid, sizeof a.guid) == 0 &&
         a.descriptor_flags == b.descriptor_flags && a.record == b.record;
}

bool same_access(const Trace &a_trace, const Access &a, const Trace &b_trace, const Access &b) {
  if (a.kind != b.kind || a.width != b.width || a.violation != b.violation || a.flag != b.flag ||
      a.where != b.where || a.tsc_reads != b.tsc_reads) {
    return false;
  }
  if (has_detail(a.kind)) {
    return same_detail(a_trace.detail(a), b_trace.detail(b));
  }
  return a.value == b.value;
}

// The position of the first access that differs, or of the first one only
// one side made; nullopt when the traces agree.
std::optional<std::size_t> first_difference(const Trace &a, const Trace &b) {
  std::size_t common = std::min(a.accesses.size(), b.accesses.size());
  for (std::size_t i = 0; i < common; i++) {
    if (!same_access(a, a.accesses[i], b, b.accesses[i])) {
      return i;
    }
  }
  if (a.accesses.size() != b.accesses.size()) {
    return common;
  }
  return std::nullopt;
}

std::string status_text(const std::optional<uint32_t> &status) {
  return status ? hwmsim::status_name(*status) : "NO_HOOK";
}

std::string context_text(const ContextRecord &context) {
  std::string text = "ProviderFlags " + hwmsim::hex(context.provider_flags, 8) + " DeviceFlags " +
                     hwmsim::hex(context.device_flags, 8) + " VariantKey " +
                     std::to_string(context.variant_key) + " Value " +
                     hwmsim::hex(context.value, 16) + " Scale " + std::to_string(context.scale) +
                     " AuxPpi " + (context.aux_ppi ? "host's" : "other") + " Hooks";
  for (const std::optional<std::string> &hook : context.hooks) {
    text += " " + hook.value_or("NULL");
  }
  text += " LookupCache [";
  for (std::size_t i = 0; i < context.cache.size(); i++) {
    text += (i ? " " : "") + std::to_string(context.cache[i]);
  }
  text += "] Current " + std::string(context.current.marker ? "marked " : "unmarked ") + "id " +
          std::to_string(context.current.sensor_id) + " position " +
          (context.current.position ? std::to_string(*context.current.position) : "none");
  return text;
}

std::string request_text(const char *what, const Step &step) {
  return std::string(what) + " of id " + std::to_string(step.id) + " value " +
         hwmsim::hex(step.value, 16) + " scale " + std::to_string(step.scale);
}

}  // namespace

DiffRunner::DiffRunner(const ProviderFactory &other, std::string other_name)
    : make_other_(other), other_name_(std::move(other_name)) {
  builtin_.platform = std::make_unique<hwmsim::Platform>(hwmsim::blank_profile());
  other_.platform = std::make_unique<hwmsim::Platform>(hwmsim::blank_profile(), make_other_());
}

std::string_view DiffRunner::Side::hook_name(HWM_HOOK hook) {
  for (const auto &[known, name] : hook_names) {
    if (known == hook) {
      return name;
    }
  }
  return hook_names.emplace_back(hook, platform->provider().hook_name(hook)).second;
}

DiffRunner::ContextView DiffRunner::Side::context() {
  const HWM_HOST_CONTEXT &context = platform->host_context();
  ContextView view;
  view.provider_flags = context.ProviderFlags;
  view.device_flags = context.DeviceFlags;
  view.variant_key = context.VariantKey;
  view.value = context.Value;
  view.scale = context.Scale;
  view.aux_ppi = context.AuxPpi == platform->host().aux_ppi();
  for (unsigned slot = 0; slot < HWM_HOOK_SLOTS; slot++) {
    if (context.Hooks[slot] != nullptr) {
      view.hooks[slot] = hook_name(context.Hooks[slot]);
    }
  }
  while (view.cached < HWM_LOOKUP_CACHE_SLOTS &&
         context.LookupCache[view.cached].Marker == HWM_LOOKUP_MARKER) {
    view.cache[view.cached] = context.LookupCache[view.cached].SensorId;
    view.cached++;
  }
  view.current_marker = context.Current.Marker == HWM_LOOKUP_MARKER;
  view.current_id = context.Current.SensorId;
  if (context.Current.Entry != nullptr) {
    view.current_position = platform->provider().entry_position(context.Current.Entry);
  }
  return view;
}

DiffRunner::Outcome DiffRunner::outcome(Side &side, const Action &action) {
  Outcome outcome;
  try {
    outcome.result = action(*side.platform);
  } catch (const hwmsim::RunawayWait &runaway) {
    outcome.error = std::string("runaway: ") + runaway.what();
  } catch (const hwmsim::ImageFault &fault) {
    outcome.error = std::string("fault: ") + fault.what();
  }
  outcome.context = side.context();
  return outcome;
}

std::optional<std::string> DiffRunner::both(const Label &what, const Action &action,
                                            std::optional<StepResult> *builtin_result) {
  Outcome builtin = outcome(builtin_, action);
  records_ += builtin.result.trace.accesses.size();
  Outcome other = outcome(other_, action);
  std::string difference;
  std::optional<std::size_t> access = first_difference(builtin.result.trace, other.result.trace);
  if (builtin.error != other.error) {
    difference = "how the step ended";
  } else if (builtin.result.status != other.result.status) {
    difference = "status";
  } else if (builtin.result.value != other.result.value) {
    difference = "value";
  } else if (builtin.result.scale != other.result.scale) {
    difference = "scale";
  } else if (access) {
    difference = "trace record " + std::to_string(*access);
  } else if (builtin.context != other.context) {
    difference = "the host context";
  }
  if (!difference.empty()) {
    return describe(what(), builtin, other, difference);
  }
  if (builtin_result != nullptr) {
    *builtin_result = std::move(builtin.result);
  } else {
    builtin_.platform->recycle(std::move(builtin.result.trace));
  }
  other_.platform->recycle(std::move(other.result.trace));
  return std::nullopt;
}

std::string DiffRunner::describe(const std::string &what, const Outcome &builtin,
                                 const Outcome &other, const std::string &difference) const {
  const ContextRecord builtin_context = builtin_.platform->context();
  const ContextRecord other_context = other_.platform->context();
  std::optional<std::size_t> access = first_difference(builtin.result.trace, other.result.trace);
  std::string text = "step " + std::to_string(step_index_) + " (" + what +
                     "): the built-in provider and the " + other_name_ + " differ in " +
                     difference + "\n";
  auto side = [&](const std::string &name, const Outcome &outcome, const ContextRecord &context) {
    const StepResult &result = outcome.result;
    text += "--- " + name + ": ";
    text += outcome.error.empty() ? "status " + status_text(result.status) : outcome.error;
    text += ", value " + hwmsim::hex(result.value, 16) + ", scale " + std::to_string(result.scale) +
            ", " + std::to_string(result.trace.accesses.size()) +
            " trace records\n    context: " + context_text(context) + "\n";
    // A long trace is shown around the first differing record, or at its end.
    std::size_t count = result.trace.accesses.size();
    std::size_t first = 0;
    std::size_t end = count;
    if (count > kShownRecords) {
      std::size_t centre = access ? *access : count;
      first = centre > kShownRecords / 2 ? centre - kShownRecords / 2 : 0;
      end = std::min(count, first + kShownRecords);
      first = end - std::min(end, kShownRecords);
    }
    if (first > 0) {
      text += "    (" + std::to_string(first) + " records before)\n";
    }
    for (std::size_t i = first; i < end; i++) {
      text += (access && *access == i) ? "  > " : "    ";
      hwmsim::append_trace_line(text, result.trace, result.trace.accesses[i]);
      text += "\n";
    }
    if (end < count) {
      text += "    (" + std::to_string(count - end) + " records after)\n";
    }
    if (access && *access == result.trace.accesses.size()) {
      text += "  > (no record)\n";
    }
  };
  side("built-in provider", builtin, builtin_context);
  side(other_name_, other, other_context);
  return text;
}

std::optional<std::string> DiffRunner::run(const Case &fuzz_case) {
  for (Side *side : {&builtin_, &other_}) {
    side->platform->reset(fuzz_case.board, hwmsim::Platform::Reload::deferred);
    side->hook_names.clear();
  }
  unsigned boots = 0;
  unsigned requests = 0;
  records_ = 0;
  for (step_index_ = 0;
       step_index_ < fuzz_case.steps.size() && requests < kMaxRequests && records_ < kMaxRecords;
       step_index_++) {
    const Step &step = fuzz_case.steps[step_index_];
    requests += step.op == Op::init || step.op == Op::read || step.op == Op::write ||
                step.op == Op::call || step.op == Op::round_trip;
    std::optional<std::string> difference;
    switch (step.op) {
      case Op::load:
        if (boots == kMaxBoots) {
          break;
        }
        boots++;
        // A new copy of a provider may lie elsewhere.
        for (Side *side : {&builtin_, &other_}) {
          side->hook_names.clear();
        }
        difference = both([] { return "load"; }, [](hwmsim::Platform &p) { return p.load(); });
        break;
      case Op::init:
        difference = both([] { return "init"; }, [](hwmsim::Platform &p) { return p.init(); });
        break;
      case Op::read:
        difference =
            both([&] { return request_text("read", step); },
                 [&](hwmsim::Platform &p) { return p.read(step.id, step.value, step.scale); });
        break;
      case Op::write:
        difference =
            both([&] { return request_text("write", step); },
                 [&](hwmsim::Platform &p) { return p.write(step.id, step.value, step.scale); });
        break;
      case Op::call:
        difference = both(
            [&] {
              return "call of slot " + std::to_string(step.slot) + ", " +
                     request_text("request", step);
            },
            [&](hwmsim::Platform &p) {
              return p.call(step.slot, step.id, step.value, step.scale);
            });
        break;
      case Op::poke_board:
        for (Side *side : {&builtin_, &other_}) {
          side->platform->poke(step.space, step.reg, static_cast<uint8_t>(step.value), step.ldn);
        }
        break;
      case Op::fill_board: {
        uint32_t size = step.space == hwmsim::Board::Space::port_monitor ||
                                step.space == hwmsim::Board::Space::handshake
                            ? 0x100
                            : hwmsim::kWindowBytes;
        for (Side *side : {&builtin_, &other_}) {
          for (std::size_t i = 0; i < step.bytes.size(); i++) {
            side->platform->poke(step.space, static_cast<uint32_t>((step.reg + i) % size),
                                 step.bytes[i]);
          }
        }
        break;
      }
      case Op::poke_context:
        for (Side *side : {&builtin_, &other_}) {
          side->platform->poke(step.field, step.value);
        }
        break;
      case Op::round_trip:
        difference = round_trip(step);
        break;
      case Op::custom_request:
        break;
    }
    if (difference) {
      return difference;
    }
  }
  return std::nullopt;
}

// A read, then the value read written back when the read succeeded.
std::optional<std::string> DiffRunner::round_trip(const Step &step) {
  std::optional<StepResult> read;
  Step read_step = step;
  read_step.value = 0;
  read_step.scale = 0;
  std::optional<std::string> difference =
      both([&] { return request_text("round-trip read", read_step); },
           [&](hwmsim::Platform &p) { return p.read(step.id); }, &read);
  if (difference || read->status != hwmsim::to_ia32_status(EFI_SUCCESS)) {
    if (!difference) {
      builtin_.platform->recycle(std::move(read->trace));
    }
    return difference;
  }
  Step write_step = read_step;
  write_step.value = read->value;
  builtin_.platform->recycle(std::move(read->trace));
  return both([&] { return request_text("round-trip write", write_step); },
              [&](hwmsim::Platform &p) { return p.write(step.id, write_step.value); });
}

}  // namespace hwmfuzz
