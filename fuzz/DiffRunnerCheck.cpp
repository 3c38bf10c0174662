// Checks the differential runner's comparison on known differences, without
// any firmware image: every seed of a folder runs on two built-in providers
// and must agree; then on a built-in provider against one with a planted
// fault (a read's value off by one bit, or one more port read after init),
// and a seed that reaches the fault must stop there, naming the difference
// and printing both sides.
//
// Usage: diff_runner_check SEED_DIR
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "DiffRunner.h"
#include "FuzzCase.h"
#include "FuzzCatalogue.h"
#include "host/HwmProvider.h"
#include "hw/HwmPrimitives.h"
#include "port_family/HwmPortRegisters.h"
#include "sensors/HwmDispatch.h"
#include "sensors/HwmModuleData.h"

namespace {

namespace fs = std::filesystem;

enum class Fault { none, read_value, extra_init_access };

// The provider's module data, which the two built-in providers of a check
// would otherwise share.
struct ModuleData {
#define HWM_MODULE_FIELD(Type, Name, LoadValue) Type Name;
  HWM_MODULE_DATA(HWM_MODULE_FIELD)
#undef HWM_MODULE_FIELD
};

// Puts a provider's own module data in place for its lifetime.
class OwnModuleData {
 public:
  explicit OwnModuleData(ModuleData &own) : own_(own) { swap(); }
  ~OwnModuleData() { swap(); }
  OwnModuleData(const OwnModuleData &) = delete;
  OwnModuleData &operator=(const OwnModuleData &) = delete;

 private:
  void swap() {
#define HWM_MODULE_SWAP(Type, Name, LoadValue) std::swap(own_.Name, Name);
    HWM_MODULE_DATA(HWM_MODULE_SWAP)
#undef HWM_MODULE_SWAP
  }
  ModuleData &own_;
};

// The built-in provider with module data of its own and one planted fault.
class FaultyProvider : public hwmsim::BuiltinProvider {
 public:
  explicit FaultyProvider(Fault fault) : fault_(fault) {}
  void load() override {
    OwnModuleData own(data_);
    BuiltinProvider::load();
  }
  EFI_STATUS enter(EFI_PEI_FILE_HANDLE file_handle, const EFI_PEI_SERVICES **services) override {
    OwnModuleData own(data_);
    return BuiltinProvider::enter(file_handle, services);
  }
  EFI_STATUS call(HWM_HOOK hook, HWM_HOST_CONTEXT *context, HWM_SENSOR_REQUEST *request) override {
    OwnModuleData own(data_);
    EFI_STATUS status = hook(context, request);
    if (fault_ == Fault::read_value && hook == HwmReadHook && status == EFI_SUCCESS) {
      request->Value ^= 1;
    }
    if (fault_ == Fault::extra_init_access && hook == HwmInitHook) {
      PortReadByte(HWM_PORT_DATA);
    }
    return status;
  }

 private:
  Fault fault_;
  ModuleData data_{};
};

std::vector<std::pair<std::string, hwmfuzz::Case>> read_seeds(const fs::path &folder) {
  std::vector<std::pair<std::string, hwmfuzz::Case>> seeds;
  for (const fs::directory_entry &file : fs::directory_iterator(folder)) {
    std::ifstream in(file.path(), std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    seeds.emplace_back(file.path().filename().string(),
                       hwmfuzz::decode(bytes.data(), bytes.size()));
  }
  return seeds;
}

// Runs every seed against `fault`; the number of seeds that stopped, after
// checking each report against `expected` (the difference it must name).
int stopped(const std::vector<std::pair<std::string, hwmfuzz::Case>> &seeds, Fault fault,
            const std::string &expected, bool &ok) {
  hwmfuzz::DiffRunner runner([fault] { return std::make_unique<FaultyProvider>(fault); },
                             "faulty provider");
  int count = 0;
  for (const auto &[name, fuzz_case] : seeds) {
    std::optional<std::string> difference = runner.run(fuzz_case);
    if (!difference) {
      continue;
    }
    count++;
    bool complete = difference->find("differ in " + expected) != std::string::npos &&
                    difference->find("--- built-in provider: ") != std::string::npos &&
                    difference->find("--- faulty provider: ") != std::string::npos;
    if (fault == Fault::none || !complete) {
      std::cerr << "diff_runner_check: " << name << ": unexpected report:\n" << *difference;
      ok = false;
    }
  }
  return count;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::cerr << "usage: diff_runner_check SEED_DIR\n";
    return 2;
  }
  auto seeds = read_seeds(argv[1]);
  bool ok = true;
  stopped(seeds, Fault::none, "", ok);
  for (auto [fault, expected] : {std::pair<Fault, std::string>{Fault::read_value, "value"},
                                 {Fault::extra_init_access, "trace record"}}) {
    if (stopped(seeds, fault, expected, ok) == 0) {
      std::cerr << "diff_runner_check: no seed stopped at the planted " << expected
                << " difference\n";
      ok = false;
    }
  }
  std::cout << "diff_runner_check: " << seeds.size() << " seeds, " << (ok ? "ok" : "FAILED")
            << '\n';
  return ok ? 0 : 1;
}
