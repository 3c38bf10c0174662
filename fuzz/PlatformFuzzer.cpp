// libFuzzer target: any input becomes a board and a sequence of host steps
// (FuzzCase.h), run on the simulated platform under CaseRunner's checks.
// HWM_FUZZ_UNCHECKED=1 in the environment runs them without the checks, to
// measure what the checks cost.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "CaseRunner.h"
#include "FuzzCase.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static hwmfuzz::CaseRunner runner([] {
    const char *setting = std::getenv("HWM_FUZZ_UNCHECKED");
    bool unchecked = setting != nullptr && std::strcmp(setting, "1") == 0;
    return unchecked ? hwmfuzz::CaseRunner::Checks::off : hwmfuzz::CaseRunner::Checks::on;
  }());
  runner.run(hwmfuzz::decode(data, size));
  return 0;
}
