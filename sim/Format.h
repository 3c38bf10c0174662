// Text forms shared by the trace, the scenario output and the tools: hex
// numbers, GUIDs and status names.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "HwmBase.h"

namespace hwmsim {

// "0x" and exactly `digits` lower-case hex digits.
std::string hex(uint64_t value, int digits);

// Registry format, lower case, no braces: 8d5339e3-05c5-4b2a-b930-184853de6057.
std::string guid_text(const EFI_GUID &guid);

// Statuses in their IA32 form: bit 31 set means error.
EFI_STATUS to_native_status(uint32_t ia32);
uint32_t to_ia32_status(EFI_STATUS native);

// The statuses that have a name of their own, as IA32 codes.
struct NamedStatus {
  const char *name;
  uint32_t code;
};
std::span<const NamedStatus> named_statuses();

// EFI_SUCCESS, EFI_UNSUPPORTED, ..., WARN(n), ERROR(n).
std::string status_name(uint32_t ia32);
inline std::string status_name_native(EFI_STATUS native) {
  return status_name(to_ia32_status(native));
}

// The inverse of status_name for names, WARN(n) (n >= 1) and ERROR(n).
std::optional<uint32_t> parse_status_name(std::string_view text);

}  // namespace hwmsim
