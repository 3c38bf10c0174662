// libFuzzer target: any text as a `hwmsim run` scenario. It is either
// refused with an InputError or parsed; a parsed scenario whose waits stay
// short is run and its output lines written. Any other exception, and any
// sanitizer report, is a fault.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <streambuf>
#include <string>

#include "FuzzCase.h"
#include "Json.h"
#include "Scenario.h"

namespace {

// Output that goes nowhere: the run's lines are built and written, not kept.
class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return c; }
};

constexpr std::size_t kMaxRunSteps = 32;

bool waits_stay_short(const hwmsim::BoardProfile &board) {
  return hwmfuzz::poll_wait_ticks(board.cpu.cpuid15) / board.cpu.tsc_step <=
         hwmfuzz::kMaxReadsPerWait - 2;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  // A board given as a path is read from the file system; keep device and
  // kernel files out of reach.
  for (const char *tree : {"/dev", "/proc", "/sys"}) {
    if (text.find(tree) != std::string::npos) {
      return 0;
    }
  }
  std::unique_ptr<hwmsim::Scenario> scenario;
  try {
    scenario = hwmsim::parse_scenario(text, "fuzz.json", std::filesystem::path(FUZZ_BOARD_DIR));
  } catch (const hwmsim::InputError &) {
    return 0;
  }
  if (scenario->steps.size() <= kMaxRunSteps && waits_stay_short(scenario->board)) {
    NullBuffer nowhere;
    std::ostream out(&nowhere);
    hwmsim::run_scenario(*scenario, out,
                         [] { return std::make_unique<hwmsim::BuiltinProvider>(); });
  }
  return 0;
}
