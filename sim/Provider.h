// The provider behind the substitute host, as the platform drives it: load a
// fresh copy, call its entry point and its hooks, and name what it put into
// the context. BuiltinProvider is the provider code linked into this program;
// another implementation can run a firmware image instead.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "HwmHostContext.h"
#include "SubstituteHost.h"

namespace hwmsim {

// A call into the provider that ended in a fault of the provider's own code:
// only a firmware image can (a system call, a divide error, a breakpoint, a
// jump out of its code, ...). The message names the fault and where it was.
class ImageFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Provider {
 public:
  virtual ~Provider() = default;

  // The host this provider runs against, once, before the first load.
  virtual void attach(SubstituteHost &) {}

  // A fresh copy of the module, its data at load-time values.
  virtual void load() = 0;
  virtual EFI_STATUS enter(EFI_PEI_FILE_HANDLE file_handle,
                           const EFI_PEI_SERVICES **pei_services) = 0;
  virtual EFI_STATUS call(HWM_HOOK hook, HWM_HOST_CONTEXT *context,
                          HWM_SENSOR_REQUEST *request) = 0;

  // "HwmUnsupportedHook", "HwmInitHook", "HwmReadHook", "HwmWriteHook" or
  // "other", for a non-NULL slot.
  virtual std::string hook_name(HWM_HOOK hook) const = 0;
  // The catalogue position of an entry, or nullopt when it is none.
  virtual std::optional<unsigned> entry_position(const HWM_SENSOR_ENTRY *entry) const = 0;
};

class BuiltinProvider : public Provider {
 public:
  void load() override;
  EFI_STATUS enter(EFI_PEI_FILE_HANDLE file_handle, const EFI_PEI_SERVICES **pei_services) override;
  EFI_STATUS call(HWM_HOOK hook, HWM_HOST_CONTEXT *context, HWM_SENSOR_REQUEST *request) override;
  std::string hook_name(HWM_HOOK hook) const override;
  std::optional<unsigned> entry_position(const HWM_SENSOR_ENTRY *entry) const override;
};

}  // namespace hwmsim
