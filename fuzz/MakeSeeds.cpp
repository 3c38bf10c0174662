// Writes the platform fuzzer's seed corpus: every scenario of a scenario
// folder in the fuzzer's input form, and seeds for what the scenarios reach
// rarely (fan-control round trips on every channel and on random registers,
// the cache past 50 ids, hook slots before and after init, the host's
// failures). Each seed is checked to decode back to itself.
//
// Usage: make_seeds OUT_DIR SCENARIO_DIR
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "FuzzCase.h"
#include "FuzzCatalogue.h"
#include "Json.h"
#include "Profile.h"
#include "Scenario.h"
#include "mmio_family/HwmMmioRegisters.h"
#include "port_family/HwmPortRegisters.h"

namespace {

using hwmfuzz::Op;
using hwmfuzz::Step;
using hwmsim::Board;
using hwmsim::BoardProfile;

namespace fs = std::filesystem;

// The port window's fan-control groups: from the first group to as far past
// the last one as the groups lie apart.
constexpr uint32_t kPortFanControlFirst = mHwmPortFanGroupBase[0];
// Takes the distance between the first two groups as the size of the last one, which holds only
// while the groups are evenly spaced. Bases 0x100, 0x200 and 0x300, say, would give an end of
// 0x400.
constexpr uint32_t kPortFanControlEnd = mHwmPortFanGroupBase[HWM_PORT_FAN_GROUPS - 1] +
                                        (mHwmPortFanGroupBase[1] - mHwmPortFanGroupBase[0]);

Step simple(Op op) {
  Step step;
  step.op = op;
  return step;
}

// Only `call` steps pass a slot; the other operations leave it at 0.
Step request(Op op, int32_t id, uint64_t value = 0, uint32_t scale = 0, unsigned slot = 0) {
  Step step = simple(op);
  step.id = id;
  step.value = value;
  step.scale = scale;
  step.slot = slot;
  return step;
}

// Draws one number per byte and keeps its low 8 bits, so each fill advances `random` by
// kMaxFillBytes draws. Adding or moving a fill changes the bytes of every later one.
Step fill(Board::Space space, uint32_t start, std::mt19937 &random) {
  Step step = simple(Op::fill_board);
  step.space = space;
  step.reg = start;
  for (std::size_t i = 0; i < hwmfuzz::kMaxFillBytes; i++) {
    step.bytes.push_back(static_cast<uint8_t>(random()));
  }
  return step;
}

Step poke_context(hwmsim::ContextField field, uint64_t value) {
  Step step = simple(Op::poke_context);
  step.field = field;
  step.value = value;
  return step;
}

// The defaults cover a read with variant key 0 under id 7. A caller that needs a value must also
// spell out the key and the id before it.
Step custom(bool writes, std::vector<uint8_t> detectors, std::vector<hwmfuzz::VariantForm> variants,
            uint32_t variant_key = 0, int32_t id = 7, uint64_t value = 0) {
  Step step = simple(Op::custom_request);
  step.writes = writes;
  step.detectors = std::move(detectors);
  step.variants = std::move(variants);
  step.variant_key = variant_key;
  step.id = id;
  step.value = value;
  return step;
}

// The name becomes the output file's name, so it must be unique: a second seed of the same name
// would overwrite the first.
struct Seed {
  std::string name;
  BoardProfile board;
  std::vector<Step> steps;
};

std::vector<Seed> hand_made_seeds() {
  std::vector<Seed> seeds;
  const BoardProfile blank = hwmsim::blank_profile();

  Seed every_channel{"round-trip-every-fan-control-id",
                     hwmsim::default_profile(),
                     {simple(Op::load), simple(Op::init)}};
  for (int32_t id : hwmfuzz::catalogue_ids_of_kind(HWM_KIND_FAN_CONTROL)) {
    every_channel.steps.push_back(request(Op::round_trip, id));
  }
  seeds.push_back(every_channel);

  // The fixed seed makes every run produce the same corpus, since the standard fixes the output
  // sequence of mt19937. The generator lives outside the loop so that the four rounds get
  // different register contents.
  std::mt19937 random(20261222);
  for (int round = 0; round < 4; round++) {
    Seed random_registers{"round-trip-random-registers-" + std::to_string(round),
                          blank,
                          {simple(Op::load), simple(Op::init)}};
    // The fills must come before the round trips, which then read and write back random registers
    // rather than blank ones. Each fill covers 64 registers, so the mmio loop below needs 16 of
    // them to reach 0x400.
    for (uint32_t start = kPortFanControlFirst; start < kPortFanControlEnd;
         start += hwmfuzz::kMaxFillBytes) {
      random_registers.steps.push_back(fill(Board::Space::port_window, start, random));
    }
    for (uint32_t start = 0; start < 0x400; start += hwmfuzz::kMaxFillBytes) {
      random_registers.steps.push_back(fill(Board::Space::mmio, start, random));
    }
    std::vector<int32_t> ids = hwmfuzz::catalogue_ids_of_kind(HWM_KIND_FAN_CONTROL);
    // Deals the ids out over the four rounds, so that together they cover each one once. With 10
    // ids, round 1 takes positions 1, 5 and 9.
    for (std::size_t i = round; i < ids.size(); i += 4) {
      random_registers.steps.push_back(request(Op::round_trip, ids[i]));
    }
    seeds.push_back(random_registers);
  }

  Seed cache{
      "cache-past-fifty-ids", hwmsim::default_profile(), {simple(Op::load), simple(Op::init)}};
  const std::vector<int32_t> &ids = hwmfuzz::catalogue_ids();
  // The `<=` asks for one distinct id more than the cache has slots, reading at even positions and
  // writing at odd ones. The catalogue must hold more than HWM_LOOKUP_CACHE_SLOTS ids, or `ids[i]`
  // would run past the end.
  for (std::size_t i = 0; i <= HWM_LOOKUP_CACHE_SLOTS; i++) {
    cache.steps.push_back(request(i % 2 ? Op::write : Op::read, ids[i], i));
  }
  // Asks again for the two oldest ids, after enough others to fill every cache slot. The first was
  // read before and the second written.
  cache.steps.push_back(request(Op::read, ids[0]));
  cache.steps.push_back(request(Op::read, ids[1]));
  seeds.push_back(cache);

  Seed slots{"hook-slots-through-boots", hwmsim::default_profile(), {}};
  // The order of this seed's steps is its point: a read before any load, calls on every slot
  // between load and init, and the same slots again after init.
  slots.steps.push_back(request(Op::read, 14));
  slots.steps.push_back(simple(Op::load));
  for (unsigned slot = 0; slot < HWM_HOOK_SLOTS; slot++) {
    slots.steps.push_back(request(Op::call, 19, slot, slot, slot));
  }
  slots.steps.push_back(simple(Op::init));
  for (unsigned slot = 0; slot < HWM_HOOK_SLOTS; slot++) {
    slots.steps.push_back(request(Op::call, 83, ~0ull, slot, slot));
  }
  // A second init without a load in between, then a load with a read before its init, and last the
  // same read once init has run.
  slots.steps.push_back(simple(Op::init));
  slots.steps.push_back(request(Op::read, 19));
  slots.steps.push_back(simple(Op::load));
  slots.steps.push_back(request(Op::read, 19));
  slots.steps.push_back(simple(Op::init));
  slots.steps.push_back(request(Op::read, 19));
  seeds.push_back(slots);

  Seed outside{"ids-outside-the-catalogue", blank, {simple(Op::load), simple(Op::init)}};
  // Each id is both read and written, with different non-zero values and scales, so a result left
  // from one request cannot be mistaken for the other's input.
  for (int32_t id : hwmfuzz::ids_outside_catalogue()) {
    outside.steps.push_back(request(Op::read, id, 0x1122334455667788ull, 7));
    outside.steps.push_back(request(Op::write, id, 0x8877665544332211ull, 9));
  }
  seeds.push_back(outside);

  Seed context{"context-fields-between-requests", hwmsim::default_profile(), {simple(Op::load)}};
  // The flag has to be set between load and init, so that init starts with it already present in
  // the context.
  context.steps.push_back(
      poke_context(hwmsim::ContextField::device_flags, HWM_DEVICE_MMIO_INITIALISED));
  context.steps.push_back(simple(Op::init));
  // These three fields are changed after init and before the first request, so the read of 95
  // starts from a context that init did not leave that way.
  context.steps.push_back(poke_context(hwmsim::ContextField::variant_key, 3));
  context.steps.push_back(poke_context(hwmsim::ContextField::value, 0xFFFFFFFE));
  context.steps.push_back(poke_context(hwmsim::ContextField::scale, 77));
  context.steps.push_back(request(Op::read, 95));
  context.steps.push_back(request(Op::read, 0));
  context.steps.push_back(request(Op::write, 98, 50));
  context.steps.push_back(request(Op::write, 89, 0));
  context.steps.push_back(request(Op::write, 104, 0x7F));
  seeds.push_back(context);

  Seed host_fails{"host-refuses-ppis-and-queries", hwmsim::default_profile(), {}};
  // The four codes fill the members of `host` in declaration order, so reordering those members
  // would change which host call returns which code.
  host_fails.board.host = {0x00000004, 0x8000000E, 0x80000003, 0x80000007};
  host_fails.steps = {simple(Op::load), simple(Op::init), request(Op::read, 19),
                      request(Op::call, 0, 0, 0, HWM_HOOK_INIT)};
  seeds.push_back(host_fails);

  // Every kind of every family on channels inside and outside the tables,
  // through a catalogue of the fuzzer's own.
  for (uint8_t family : hwmfuzz::provider_families()) {
    // No load or init is needed, because a custom request runs on a context of its own. 16 kinds
    // on 4 channels, each read and written, make 128 steps per family.
    Seed kinds{"custom-family-" + std::to_string(family) + "-kinds", hwmsim::default_profile(), {}};
    for (uint8_t kind = 0; kind < 16; kind++) {
      for (uint8_t channel : {0, 3, 7, 9}) {
        hwmfuzz::VariantForm variant{channel, family, kind, HWM_MATCH_ALWAYS, 0};
        kinds.steps.push_back(custom(false, {0}, {variant}));
        kinds.steps.push_back(custom(true, {0}, {variant}, 0, 7, 0x1080));
      }
    }
    seeds.push_back(kinds);
  }

  // Limit status with the alarm register set and the reading above the high
  // limit, then below the low limit, in both families.
  Seed limits{"custom-register-edges", blank, {simple(Op::load), simple(Op::init)}};
  for (uint8_t family : {HWM_FAMILY_PORT_INDEXED, HWM_FAMILY_MMIO_WINDOW}) {
    bool port = family == HWM_FAMILY_PORT_INDEXED;
    Board::Space space = port ? Board::Space::port_monitor : Board::Space::mmio;
    constexpr uint8_t kChannel = 2;
    uint32_t status_register = port ? HWM_PORT_GLOBAL_STATUS : HWM_MMIO_LIMIT_STATUS_REGISTER;
    // Each channel has one reading register but a pair of limit registers, high then low. Channel
    // 2 therefore reads at base + 2 and has its limits at base + 4 and base + 5.
    uint32_t reading_register = (port ? HWM_PORT_READING_BASE : HWM_MMIO_READING_BASE) + kChannel;
    uint32_t high_limit = (port ? HWM_PORT_LIMIT_BASE : HWM_MMIO_LIMIT_BASE) + 2 * kChannel;
    hwmfuzz::VariantForm status{kChannel, family, HWM_KIND_LIMIT_STATUS, HWM_MATCH_ALWAYS, 0};
    // With limits of 0x80 and 0x10, 0x90 lies above the high one and 0x05 below the low one. All
    // four registers are poked anew for each reading, so the second request does not depend on
    // what the first left behind.
    for (uint8_t reading : {0x90, 0x05}) {
      // The first element names its type because the element type of the list is deduced from it;
      // bare braces alone would give the compiler nothing to deduce from.
      for (auto [reg, value] : {std::pair<uint32_t, uint8_t>{status_register, 1},
                                {reading_register, reading},
                                {high_limit, 0x80},
                                {high_limit + 1, 0x10}}) {
        Step poke = simple(Op::poke_board);
        poke.space = space;
        poke.reg = reg;
        poke.value = value;
        limits.steps.push_back(poke);
      }
      limits.steps.push_back(custom(false, {0}, {status}));
    }
  }
  // Fan counts with one or both bytes 0xFF, and the temperature setting of
  // port-indexed channel 4, which writes nothing.
  for (auto [space, high, low, value] :
       {std::tuple<Board::Space, uint32_t, uint32_t, uint8_t>{
            Board::Space::port_monitor, mHwmPortFanCountRegisters[0].CountHigh,
            mHwmPortFanCountRegisters[0].CountLow, 0x00},
        {Board::Space::mmio, mHwmMmioFanCountRegisters[0].CountHigh,
         mHwmMmioFanCountRegisters[0].CountLow, 0xFF}}) {
    // The low byte is 0xFF in both families, while the high byte comes from the tuple: the port
    // registers hold 0x00 and 0xFF, the mmio registers 0xFF twice.
    for (uint32_t reg : {high, low}) {
      Step poke = simple(Op::poke_board);
      poke.space = space;
      poke.reg = reg;
      poke.value = reg == low ? 0xFF : value;
      limits.steps.push_back(poke);
    }
    // The family has to follow the space just poked, or the request would read fan count registers
    // that this iteration did not set.
    uint8_t family = space == Board::Space::mmio ? HWM_FAMILY_MMIO_WINDOW : HWM_FAMILY_PORT_INDEXED;
    limits.steps.push_back(
        custom(false, {0}, {{0, family, HWM_KIND_FAN_SPEED, HWM_MATCH_ALWAYS, 0}}));
  }
  limits.steps.push_back(custom(
      true, {0}, {{4, HWM_FAMILY_PORT_INDEXED, HWM_KIND_TEMPERATURE_SETTING, HWM_MATCH_ALWAYS, 0}},
      0, 7, 50));
  seeds.push_back(limits);

  const hwmfuzz::VariantForm at_least_3{0, HWM_FAMILY_FIXED, HWM_KIND_TEMPERATURE,
                                        HWM_MATCH_AT_LEAST, 0x13};
  const hwmfuzz::VariantForm at_most_3{1, HWM_FAMILY_FIXED, HWM_KIND_TEMPERATURE, HWM_MATCH_AT_MOST,
                                       3};
  // Carries the list-end marker in its channel field. Below it stands ahead of an ordinary
  // variant, so the marker is met before the list's real end.
  const hwmfuzz::VariantForm list_end{HWM_VARIANT_LIST_END, HWM_FAMILY_FIXED, HWM_KIND_TEMPERATURE,
                                      HWM_MATCH_ALWAYS, 0};
  const hwmfuzz::VariantForm no_table{0, 6, HWM_KIND_VOLTAGE, HWM_MATCH_ALWAYS, 0};
  Seed selection{"custom-detection-and-selection", blank, {simple(Op::load), simple(Op::init)}};
  // The keys lie below, at and above 3, and the two variants are given in both orders, so a choice
  // that depends on list order shows up. Detector 0x80 refuses, which leaves the decision to the
  // next one, 2, that picks ScaleBy3; detector 1 picks ScaleBy11.
  for (uint32_t key : {2u, 3u, 4u}) {
    selection.steps.push_back(custom(false, {0x80, 2}, {at_least_3, at_most_3}, key));
    selection.steps.push_back(custom(false, {1}, {at_most_3, at_least_3}, key));
  }
  // The edges of detection and selection: a lone refusing detector, no detector at all, and an
  // accepting detector with no variant to choose from.
  selection.steps.push_back(custom(false, {0x80}, {at_least_3}));
  selection.steps.push_back(custom(false, {}, {at_least_3}));
  selection.steps.push_back(custom(false, {0}, {}));
  selection.steps.push_back(custom(false, {0}, {list_end, at_least_3}, 5));
  selection.steps.push_back(custom(false, {0}, {no_table}));
  selection.steps.push_back(custom(true, {0}, {no_table}));
  // Ids of unusual size for the one-entry catalogue: 262 does not fit in 8 bits and -5 is
  // negative.
  selection.steps.push_back(custom(false, {0}, {at_least_3}, 9, 262));
  selection.steps.push_back(custom(false, {0}, {at_least_3}, 9, -5));
  seeds.push_back(selection);

  Seed no_ratio{"no-tsc-ratio-never-ready", blank, {simple(Op::load), simple(Op::init)}};
  // Zeros in CPUID leaf 15h report no TSC ratio, and an empty `ready_after_polls` means the window
  // handshake never becomes ready. Requests that wait for it then have to end by running out of
  // polls.
  no_ratio.board.cpu.cpuid15 = {0, 0, 0, 0};
  no_ratio.board.handshake.ready_after_polls.reset();
  no_ratio.steps.push_back(request(Op::read, 0));
  no_ratio.steps.push_back(request(Op::round_trip, 75));
  seeds.push_back(no_ratio);
  return seeds;
}

// The platform steps of a scenario; peeks and context reads observe only,
// and the fuzzer checks the context after every step anyway.
std::vector<Step> fuzz_steps(const hwmsim::Scenario &scenario) {
  std::vector<Step> steps;
  for (const hwmsim::Step &from : scenario.steps) {
    // There is no default case, so an action added to the scenarios is dropped here without a word
    // until it gets a case of its own.
    switch (from.action) {
      case hwmsim::Action::load:
        steps.push_back(simple(Op::load));
        break;
      case hwmsim::Action::init:
        steps.push_back(simple(Op::init));
        break;
      case hwmsim::Action::read:
        steps.push_back(request(Op::read, from.id, from.value, from.scale));
        break;
      case hwmsim::Action::write:
        steps.push_back(request(Op::write, from.id, from.value, from.scale));
        break;
      case hwmsim::Action::call:
        steps.push_back(request(Op::call, from.id, from.value, from.scale, from.slot));
        break;
      case hwmsim::Action::poke:
        // A poke with a space goes to a board register; one without a space names a context field
        // instead.
        if (from.space) {
          Step poke = simple(Op::poke_board);
          poke.space = *from.space;
          poke.reg = from.reg;
          poke.ldn = from.ldn;
          poke.value = from.value;
          steps.push_back(poke);
        } else {
          steps.push_back(poke_context(from.field, from.value));
        }
        break;
      case hwmsim::Action::peek:
      case hwmsim::Action::context:
        break;
    }
  }
  return steps;
}

// Returns false, and writes no file, when the seed fails its round trip.
bool write_seed(const fs::path &folder, const Seed &seed) {
  std::vector<uint8_t> bytes = hwmfuzz::encode(seed.board, seed.steps);
  hwmfuzz::Case decoded = hwmfuzz::decode(bytes.data(), bytes.size());
  // Compares encoded bytes, not the steps themselves, so no equality is needed for boards or
  // steps. The count catches steps that the decoder cut off; a decoded case with more steps than
  // the seed had still passes.
  if (hwmfuzz::encode(decoded.board, decoded.steps) != bytes ||
      decoded.steps.size() < seed.steps.size()) {
    std::cerr << "make_seeds: " << seed.name << " does not decode back to itself (more than "
              << hwmfuzz::kMaxProviderSteps
              << " steps that call the provider, or a board outside the wait bound)\n";
    return false;
  }
  std::ofstream out(folder / (seed.name + ".bin"), std::ios::binary);
  out.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // Also false when the file could not be opened, since writing to such a stream leaves it failed.
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::cerr << "usage: make_seeds OUT_DIR SCENARIO_DIR\n";
    return 2;
  }
  fs::path out_dir = argv[1];
  fs::path scenario_dir = argv[2];
  fs::create_directories(out_dir);

  std::vector<Seed> seeds = hand_made_seeds();
  // The iteration order is unspecified, which does no harm because each seed goes to a file named
  // after itself.
  for (const fs::directory_entry &file : fs::directory_iterator(scenario_dir)) {
    if (file.path().extension() != ".json") {
      continue;
    }
    std::ifstream in(file.path(), std::ios::binary);
    std::string text(std::istreambuf_iterator<char>(in), {});
    try {
      std::unique_ptr<hwmsim::Scenario> scenario =
          hwmsim::parse_scenario(text, file.path().string(), scenario_dir);
      // The prefix keeps scenario names apart from the hand-made ones, none of which starts with
      // it.
      seeds.push_back(
          {"scenario-" + file.path().stem().string(), scenario->board, fuzz_steps(*scenario)});
    } catch (const hwmsim::InputError &error) {
      std::cerr << "make_seeds: " << error.what() << '\n';
      // One bad scenario ends the run before any seed is written, because writing starts only
      // after all of them have parsed.
      return 1;
    }
  }
  bool written = true;
  for (const Seed &seed : seeds) {
    // `write_seed` stands left of `&&` so that it still runs after an earlier failure. Every seed
    // gets its attempt and its message, and one failure is enough to make the exit code 1.
    written = write_seed(out_dir, seed) && written;
  }
  std::cout << "make_seeds: " << seeds.size() << " seeds in " << out_dir.string() << '\n';
  return written ? 0 : 1;
}
