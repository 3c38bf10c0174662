// Scenario parsing, the step driver and the output lines.
#include "Scenario.h"

#include <iostream>
#include <string_view>

#include "Format.h"
#include "InputFile.h"
#include "Json.h"
#include "Message.h"
#include "Profile.h"

namespace hwmsim {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Throws InputError, so it doesn't return. That lets callers look up a table row, refuse when the
// pointer is null and use the pointer right after without an else branch.
[[noreturn]] void refuse(const std::string &where, const std::string &problem) {
  throw InputError(where + ": " + problem);
}

// One row per step kind. read_step takes the allowed and the required fields from it, and
// action_name reads the same rows backwards to print the name. A field in `optional` is merely
// tolerated; one in `required` must also be present.
struct ActionForm {
  std::string_view name;
  Action action;
  std::vector<std::string_view> required;
  std::vector<std::string_view> optional;
};

// The rows hold views of string literals and live in a static, so pointers and views taken from
// them stay valid for the whole run. A new Action needs a row here and a case in the switches of
// read_step, run_step and step_fields.
const std::vector<ActionForm> &action_forms() {
  static const std::vector<ActionForm> forms = {
      {"load", Action::load, {}, {}},
      {"init", Action::init, {}, {}},
      {"read", Action::read, {"id"}, {"value", "scale"}},
      {"write", Action::write, {"id", "value"}, {"scale"}},
      {"call", Action::call, {"slot"}, {"id", "value", "scale"}},
      {"poke", Action::poke, {"space", "reg", "value"}, {"ldn"}},
      {"peek", Action::peek, {"space", "reg"}, {"ldn"}},
      {"context", Action::context, {}, {}},
  };
  return forms;
}

// `last_register` is the highest `reg` accepted, inclusive. An empty `space` marks the context
// row, where `reg` is a field name instead of a number and the bound goes unused.
struct SpaceForm {
  std::string_view name;
  std::optional<Board::Space> space;
  unsigned last_register;
};

constexpr SpaceForm kSpaces[] = {
    {"port_monitor", Board::Space::port_monitor, 0xFF},
    {"port_window", Board::Space::port_window, 0xFFFF},
    {"mmio", Board::Space::mmio, 0xFFFF},
    {"handshake", Board::Space::handshake, 0xFF},
    {"sio", Board::Space::sio, 0xFF},
    {"context", std::nullopt, 0},
};

// `max` is the inclusive limit for a poke into the field: `value` takes 64 bits, the others 32.
struct FieldForm {
  std::string_view name;
  ContextField field;
  uint64_t max;
};

constexpr FieldForm kContextFields[] = {
    {"variant_key", ContextField::variant_key, UINT32_MAX},
    {"device_flags", ContextField::device_flags, UINT32_MAX},
    {"provider_flags", ContextField::provider_flags, UINT32_MAX},
    {"value", ContextField::value, UINT64_MAX},
    {"scale", ContextField::scale, UINT32_MAX},
};

// Reads `space`, `reg`, `value` (for a poke) and `ldn` of a poke or peek.
void read_register_fields(const json &object, const std::string &where, Step &step) {
  // Indexing a const json object requires the key to exist. read_step has checked the required
  // fields of poke and peek before it calls here, so only `ldn` needs its own test.
  const json &space_name = object["space"];
  const SpaceForm *space = nullptr;
  for (const SpaceForm &candidate : kSpaces) {
    // Comparing the json value itself means a number, list or null just matches no row and ends in
    // the refusal below, with no separate type check.
    if (space_name == candidate.name) {
      space = &candidate;
    }
  }
  if (space == nullptr) {
    refuse(where + ".space", shown(space_name) +
                                 " is not port_monitor, port_window, mmio, handshake, sio or "
                                 "context");
  }
  // Left empty for the context space, which is how run_step later picks the ContextField overloads
  // of poke and peek.
  step.space = space->space;
  // Board registers are one byte wide. run_step narrows the poked value to uint8_t, and this limit
  // keeps that cast from dropping bits.
  uint64_t value_max = 0xFF;
  if (!space->space) {
    const json &reg = object["reg"];
    const FieldForm *field = nullptr;
    for (const FieldForm &candidate : kContextFields) {
      if (reg == candidate.name) {
        field = &candidate;
      }
    }
    if (field == nullptr) {
      refuse(where + ".reg", shown(reg) +
                                 " is not variant_key, device_flags, provider_flags, value or "
                                 "scale");
    }
    step.field = field->field;
    value_max = field->max;
  } else {
    step.reg =
        static_cast<uint32_t>(read_unsigned(object["reg"], space->last_register, where + ".reg"));
  }
  // An `ldn` is refused for every space but sio, the context included, because an empty optional
  // differs from sio too. Within sio, a register below kSioGlobalRegisters may leave it out and
  // keeps ldn 0; from that number up it must be given.
  if (object.contains("ldn")) {
    if (space->space != Board::Space::sio) {
      refuse(where, "\"ldn\" belongs to the sio space only");
    }
    step.ldn = static_cast<uint8_t>(read_unsigned(object["ldn"], 0xFF, where + ".ldn"));
  } else if (space->space == Board::Space::sio && step.reg >= kSioGlobalRegisters) {
    refuse(where, "\"ldn\" is required for Super I/O register " + hex(step.reg, 2));
  }
  // Read last, because the limit depends on the space and, for the context, on the field. A peek
  // has no `value`: read_step has already refused it as an unknown field.
  if (step.action == Action::poke) {
    step.value = read_unsigned(object["value"], value_max, where + ".value");
  }
}

// The form of a step's "do", once the step is an object that has one.
const ActionForm &action_form(const json &object, const std::string &place) {
  if (!object.is_object()) {
    refuse(place, "a step must be an object");
  }
  if (!object.contains("do")) {
    refuse(place, "missing required field \"do\"");
  }
  const json &name = object["do"];
  const ActionForm *form = nullptr;
  for (const ActionForm &candidate : action_forms()) {
    if (name == candidate.name) {
      form = &candidate;
    }
  }
  if (form == nullptr) {
    refuse(place, "unknown \"do\" " + shown(name));
  }
  return *form;
}

// Refuses a field the form does not know, then a required one missing.
void check_fields(const json &object, const ActionForm &form, const std::string &where) {
  for (const auto &[key, value] : object.items()) {
    bool known = key == "do";
    for (const auto &list : {form.required, form.optional}) {
      for (std::string_view field : list) {
        known = known || key == field;
      }
    }
    if (!known) {
      refuse(where, "unknown field \"" + key + "\"");
    }
  }
  for (std::string_view field : form.required) {
    if (!object.contains(field)) {
      refuse(where, "missing required field \"" + std::string(field) + "\"");
    }
  }
}

// Reads the slot, `id`, `value` and `scale` of a read, write or call.
void read_request_fields(const json &object, const std::string &where, Step &step) {
  if (step.action == Action::call) {
    step.slot =
        static_cast<unsigned>(read_unsigned(object["slot"], HWM_HOOK_SLOTS - 1, where + ".slot"));
  } else {
    step.slot = step.action == Action::read ? HWM_HOOK_READ : HWM_HOOK_WRITE;
  }
  if (object.contains("id")) {
    // Ids from 2^31 up are their 32-bit two's complement.
    step.id = static_cast<int32_t>(
        static_cast<uint32_t>(read_signed(object["id"], INT32_MIN, UINT32_MAX, where + ".id")));
  }
  if (object.contains("value")) {
    step.value = read_unsigned(object["value"], UINT64_MAX, where + ".value");
  }
  if (object.contains("scale")) {
    step.scale =
        static_cast<uint32_t>(read_unsigned(object["scale"], UINT32_MAX, where + ".scale"));
  }
}

Step read_step(const json &object, const std::string &place) {
  const ActionForm &form = action_form(object, place);
  std::string where = place + " (" + std::string(form.name) + ")";
  check_fields(object, form, where);
  Step step;
  step.action = form.action;
  switch (step.action) {
    case Action::read:
    case Action::write:
    case Action::call:
      read_request_fields(object, where, step);
      break;
    case Action::poke:
    case Action::peek:
      read_register_fields(object, where, step);
      break;
    case Action::load:
    case Action::init:
    case Action::context:
      break;
  }
  return step;
}

// A board is either written inline as an object or named by the path of a profile file; both end
// in read_profile.
BoardProfile read_board(const json &board, const std::string &origin,
                        const std::filesystem::path &folder) {
  if (board.is_object()) {
    return read_profile(board, {origin, "board"});
  }
  if (!board.is_string()) {
    refuse(origin + ": board", "must be a profile object or the path of a profile file");
  }
  // A relative path is taken from `folder`, while an absolute one replaces it, as the path
  // operator defines. With an empty folder, as for standard input, a relative path starts at the
  // working directory.
  std::filesystem::path path = folder / board.get<std::string>();
  std::string text;
  // Only the reading is guarded: a file that can't be read is reported against the scenario's
  // board key. Errors in the content come from the parse below, which is given the profile's own
  // path.
  try {
    text = read_input_file(path.string(), "board file");
  } catch (const InputError &error) {
    refuse(origin + ": board", error.what());
  }
  return read_profile(parse_strict_json(text, path.string()), {path.string(), ""});
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the output
// keys. Moving a line changes the output.
ordered_json context_output(const ContextRecord &record) {
  ordered_json hooks = ordered_json::array();
  for (const std::optional<std::string> &hook : record.hooks) {
    // An empty hook becomes null instead of being skipped, so each entry keeps its index in the
    // list.
    hooks.push_back(hook ? ordered_json(*hook) : ordered_json(nullptr));
  }
  ordered_json current;
  current["marker"] = record.current.marker;
  current["sensor_id"] = record.current.sensor_id;
  current["position"] =
      record.current.position ? ordered_json(*record.current.position) : ordered_json(nullptr);
  ordered_json context;
  context["provider_flags"] = record.provider_flags;
  context["device_flags"] = record.device_flags;
  context["variant_key"] = record.variant_key;
  context["value"] = record.value;
  context["scale"] = record.scale;
  context["aux_ppi"] = record.aux_ppi;
  context["hooks"] = std::move(hooks);
  context["cache"] = record.cache;
  context["current"] = std::move(current);
  return context;
}

// Carries out one step on the platform. The kinds differ only in which Platform method they reach;
// validation is over by now, so the values are passed on unchecked.
StepResult run_step(Platform &platform, const Step &step) {
  switch (step.action) {
    case Action::load:
      return platform.load();
    case Action::init:
      return platform.init();
    case Action::read:
    case Action::write:
    case Action::call:
      return platform.call(step.slot, step.id, step.value, step.scale);
    case Action::poke:
      return step.space
                 ? platform.poke(*step.space, step.reg, static_cast<uint8_t>(step.value), step.ldn)
                 : platform.poke(step.field, step.value);
    case Action::peek:
      return step.space ? platform.peek(*step.space, step.reg, step.ldn)
                        : platform.peek(step.field);
    case Action::context:
      // A context step does nothing to the platform and has an empty trace. run_scenario takes the
      // snapshot itself after this returns.
      return {};
  }
  // Reached only with a value outside the enumeration. Without a default label the compiler can
  // still warn when a new Action lacks a case.
  throw std::logic_error("unknown step");
}

}  // namespace

std::string_view action_name(Action action) {
  for (const ActionForm &form : action_forms()) {
    if (form.action == action) {
      return form.name;
    }
  }
  return "?";
}

// The order of refusals is fixed: malformed JSON, a document that isn't an object, an unknown key,
// the board, a missing or non-list "steps", and only then the first bad step. A scenario with both
// a bad board and a bad step therefore reports the board.
std::unique_ptr<Scenario> parse_scenario(const std::string &text, const std::string &origin,
                                         const std::filesystem::path &folder) {
  // Each step is read as soon as it is parsed and its text dropped; the
  // first refused step is reported once the rest of the document has passed
  // the checks that come before it.
  auto scenario = std::make_unique<Scenario>();
  std::optional<InputError> step_refusal;
  auto read_next = [&](json &&object, std::size_t index) {
    if (step_refusal) {
      // After the first refusal the remaining steps are skipped. The step list is then incomplete,
      // but the scenario is never returned, since the held refusal is thrown at the end.
      return;
    }
    // The refusal is caught here so that it doesn't unwind through the parser and cut short the
    // checks of the remaining text.
    try {
      scenario->steps.push_back(
          read_step(object, origin + ": steps[" + std::to_string(index) + "]"));
    } catch (const InputError &refusal) {
      step_refusal = refusal;
    }
  };
  json document = parse_strict_json(text, origin, "steps", read_next);
  if (!document.is_object()) {
    throw InputError(origin + ": a scenario must be a JSON object");
  }
  for (const auto &[key, value] : document.items()) {
    if (key != "board" && key != "steps") {
      throw InputError(origin + ": unknown key \"" + key + "\"");
    }
  }
  scenario->board = document.contains("board") ? read_board(document["board"], origin, folder)
                                               : default_profile();
  // An empty list is accepted: such a scenario runs no steps and writes no lines.
  if (!document.contains("steps") || !document["steps"].is_array()) {
    throw InputError(origin + ": \"steps\" must be given as a list of steps");
  }
  if (step_refusal) {
    throw *step_refusal;
  }
  return scenario;
}

namespace {

// A step's output fields before "trace" and "violations".
ordered_json step_fields(std::size_t index, const Step &step, const StepResult &result,
                         const std::optional<ContextRecord> &context) {
  ordered_json line;
  line["step"] = index;
  line["do"] = action_name(step.action);
  // A result without a status is printed as NO_HOOK. Only load, init and the three calling kinds
  // print it.
  std::string status = result.status ? status_name(*result.status) : "NO_HOOK";
  switch (step.action) {
    case Action::load:
    case Action::init:
      line["status"] = status;
      break;
    case Action::read:
    case Action::write:
    case Action::call:
      line["status"] = status;
      line["value"] = result.value;
      line["scale"] = result.scale;
      break;
    case Action::peek:
      line["value"] = result.value;
      break;
    case Action::context:
      // The key appears only if the caller supplied a snapshot. A poke adds nothing, so its line
      // has just "step" and "do" before the lists.
      if (context) {
        line["context"] = context_output(*context);
      }
      break;
    case Action::poke:
      break;
  }
  return line;
}

// Text written out once it reaches this size: a step's line is never held
// whole, however long its trace.
constexpr std::size_t kLineChunk = 64 * 1024;

// Appends the JSON list of `trace`'s lines, or of its violations, to
// `chunk`, writing the chunk to `out` as it fills. The lines are ASCII
// without quotes or backslashes, so each is its own JSON string.
void write_record_list(std::ostream &out, std::string &chunk, const Trace &trace, bool violations) {
  // The chunk may already hold text from the caller, and what remains in it on return is the
  // caller's to write.
  chunk += '[';
  bool first = true;
  for (const Access &access : trace.accesses) {
    if (violations && access.violation == Violation::none) {
      continue;
    }
    chunk += first ? "\"" : ",\"";
    // Cleared only after a record is really appended. With violations the leading accesses may be
    // skipped, so a comma based on the loop position would be wrong.
    first = false;
    if (violations) {
      append_violation(chunk, access);
    } else {
      append_trace_line(chunk, trace, access);
    }
    chunk += '"';
    // Tested after each record, so the chunk can pass the limit by one record but no further.
    if (chunk.size() >= kLineChunk) {
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      chunk.clear();
    }
  }
  chunk += ']';
}

}  // namespace

// Builds the whole object in memory. It shares step_fields with write_step_output; the two list
// keys and their order are spelled out in both and must be changed together.
ordered_json step_output(std::size_t index, const Step &step, const StepResult &result,
                         const std::optional<ContextRecord> &context) {
  ordered_json line = step_fields(index, step, result, context);
  line["trace"] = trace_lines(result.trace);
  line["violations"] = violation_lines(result.trace);
  return line;
}

void write_step_output(std::ostream &out, std::size_t index, const Step &step,
                       const StepResult &result, const std::optional<ContextRecord> &context) {
  std::string chunk = step_fields(index, step, result, context).dump();
  // Drops the closing brace so that the lists can be appended as text. Thus {"step":0,"do":"poke"}
  // becomes {"step":0,"do":"poke","trace":[],"violations":[]} for an empty trace. The leading
  // comma is valid because step_fields always sets at least two keys.
  chunk.pop_back();
  chunk += ",\"trace\":";
  write_record_list(out, chunk, result.trace, false);
  chunk += ",\"violations\":";
  write_record_list(out, chunk, result.trace, true);
  chunk += "}\n";
  out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
}

namespace {

// The index counts from 0, as in the "step" key and in the steps[...] of a refusal.
std::string step_name(std::size_t index, const Step &step) {
  return "step " + std::to_string(index) + " (" + std::string(action_name(step.action)) + "): ";
}

}  // namespace

void run_scenario(const Scenario &scenario, std::ostream &out, const ProviderFactory &make_provider,
                  const StepObserver &observe) {
  // One platform serves all steps, so what a step changes is seen by those after it.
  auto platform = std::make_unique<Platform>(scenario.board, make_provider());
  for (std::size_t index = 0; index < scenario.steps.size(); index++) {
    const Step &step = scenario.steps[index];
    StepResult result;
    try {
      result = run_step(*platform, step);
    } catch (const RunawayWait &runaway) {
      throw RunawayWait(step_name(index, step) + runaway.what());
    } catch (const ImageFault &fault) {
      throw ImageFault(step_name(index, step) + fault.what());
    }
    std::optional<ContextRecord> context;
    if (step.action == Action::context) {
      context = platform->context();
    }
    write_step_output(out, index, step, result, context);
    if (observe) {
      observe(index, step, result);
    }
    // Must come last: the trace is moved out of the result, and both the writer and the observer
    // read it before this.
    platform->recycle(std::move(result.trace));
  }
  out.flush();
}

std::unique_ptr<Scenario> load_scenario(const std::string &path, std::istream &in) {
  if (path == "-") {
    // The note is made only for the real standard input, not for another stream passed in as `in`.
    if (&in == &std::cin) {
      note_standard_input("scenario on standard input");
    }
    return parse_scenario(read_input_stream(in, "<stdin>"), "<stdin>", {});
  }
  std::filesystem::path file(path);
  return parse_scenario(read_input_file(path, "scenario"), path, file.parent_path());
}

// The whole scenario is parsed before the first step runs, so a refused one leaves `out`
// untouched.
int run_scenario_command(const std::string &path, std::istream &in, std::ostream &out,
                         std::ostream &err, const ProviderFactory &make_provider,
                         const StepObserver &observe, const ScenarioObserver &parsed) {
  std::unique_ptr<Scenario> scenario;
  try {
    scenario = load_scenario(path, in);
  } catch (const InputError &error) {
    print_message(err, error.what());
    return kExitRefused;
  }
  // Observers are optional, and calling an empty std::function would throw.
  if (parsed) {
    parsed(*scenario);
  }
  try {
    run_scenario(*scenario, out, make_provider, observe);
  } catch (const RunawayWait &runaway) {
    // The exception skipped the flush at the end of run_scenario. Flushing here puts out the lines
    // of the finished steps before the message is printed.
    out.flush();
    print_message(err, runaway.what());
    return kExitRunaway;
  } catch (const ImageFault &fault) {
    out.flush();
    print_message(err, fault.what());
    return kExitImageFault;
  }
  return 0;
}

}  // namespace hwmsim
