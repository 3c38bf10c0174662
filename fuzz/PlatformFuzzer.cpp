// libFuzzer target: any input becomes a board and a sequence of host steps
// (FuzzCase.h), run on the simulated platform under CaseRunner's checks.
#include <cstddef>
#include <cstdint>

#include "CaseRunner.h"
#include "FuzzCase.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  hwmfuzz::Case fuzz_case = hwmfuzz::decode(data, size);
  hwmfuzz::CaseRunner(fuzz_case).run();
  return 0;
}
