// Hex, GUID and status texts.
#include "Format.h"

#include <array>
#include <charconv>
#include <cstdio>

namespace hwmsim {

namespace {

constexpr uint32_t kErrorBit = 0x80000000u;

// status_name and parse_status_name both search this table, so a name that is printed can also be
// read back. A code without a row takes the WARN(n) or ERROR(n) form.
constexpr std::array<NamedStatus, 8> kStatusNames = {{
    {"EFI_SUCCESS", 0},
    {"EFI_INVALID_PARAMETER", 0x80000002u},
    {"EFI_UNSUPPORTED", 0x80000003u},
    {"EFI_NOT_READY", 0x80000006u},
    {"EFI_DEVICE_ERROR", 0x80000007u},
    {"EFI_OUT_OF_RESOURCES", 0x80000009u},
    {"EFI_NOT_FOUND", 0x8000000Eu},
    {"EFI_ABORTED", 0x80000015u},
}};

}  // namespace

std::string hex(uint64_t value, int digits) {
  char text[32];
  // `digits` is a minimum width: hex(0x123, 2) gives "0x123", not a cut value. The buffer holds
  // "0x" and up to 29 digits; a larger width would be truncated.
  std::snprintf(text, sizeof text, "0x%0*llx", digits, static_cast<unsigned long long>(value));
  return text;
}

std::string guid_text(const EFI_GUID &guid) {
  char text[40];
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", guid.Data1,
                guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3],
                guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return text;
}

EFI_STATUS to_native_status(uint32_t ia32) {
  EFI_STATUS code = ia32 & ~kErrorBit;
  // The error flag is taken off bit 31 and put back at its native position: 0x80000003 becomes
  // code 3 before EFI_ERROR_CODE marks it.
  return (ia32 & kErrorBit) != 0 ? EFI_ERROR_CODE(code) : code;
}

uint32_t to_ia32_status(EFI_STATUS native) {
  // Bit 31 is cleared as well as the native error bit, so that it is set in the result only when
  // EFI_ERROR says so.
  uint32_t code = static_cast<uint32_t>(native & ~HWM_STATUS_ERROR_BIT) & ~kErrorBit;
  return EFI_ERROR(native) ? (code | kErrorBit) : code;
}

std::span<const NamedStatus> named_statuses() { return kStatusNames; }

std::string status_name(uint32_t ia32) {
  for (const NamedStatus &named : kStatusNames) {
    if (named.code == ia32) {
      return named.name;
    }
  }
  uint32_t code = ia32 & ~kErrorBit;
  // 0x80000001 has no row and gives "ERROR(1)"; 5 gives "WARN(5)".
  return ((ia32 & kErrorBit) != 0 ? "ERROR(" : "WARN(") + std::to_string(code) + ")";
}

std::optional<uint32_t> parse_status_name(std::string_view text) {
  for (const NamedStatus &named : kStatusNames) {
    if (text == named.name) {
      return named.code;
    }
  }
  for (bool error : {false, true}) {
    std::string_view prefix = error ? "ERROR(" : "WARN(";
    // The size test demands at least one character between the parentheses, so digits[0] below
    // exists.
    if (text.size() <= prefix.size() + 1 || text.substr(0, prefix.size()) != prefix ||
        text.back() != ')') {
      continue;
    }
    std::string_view digits = text.substr(prefix.size(), text.size() - prefix.size() - 1);
    uint32_t code = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
    // The digits must be consumed to the end and leave bit 31 free. WARN(0) is refused because
    // code 0 is EFI_SUCCESS, while ERROR(0) is read as 0x80000000.
    if (ec != std::errc() || end != digits.data() + digits.size() || digits[0] == '+' ||
        code >= kErrorBit || (!error && code == 0)) {
      return std::nullopt;
    }
    return error ? (code | kErrorBit) : code;
  }
  return std::nullopt;
}

}  // namespace hwmsim
