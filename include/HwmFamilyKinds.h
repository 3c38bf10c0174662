// A family's kinds as one table: for each kind it serves, its reader or
// writer, the spaces its requests reach and the registers it touches, named
// by rules over its channels. The family's Read and Write dispatch through
// the rows; the tools name registers and check a request's accesses from the
// same rows.
#ifndef HWM_FAMILY_KINDS_H_
#define HWM_FAMILY_KINDS_H_

#include "HwmKinds.h"
#include "HwmMonitor.h"

// The spaces a request reaches, one bit each.
#define HWM_SPACE_PORT_MONITOR 0x01  // the port monitor's index/data pair
#define HWM_SPACE_PORT_WINDOW 0x02   // the port monitor's memory window
#define HWM_SPACE_MMIO_WINDOW 0x04   // the memory-mapped monitor's window
#define HWM_SPACE_HANDSHAKE 0x08     // the window handshake's index/data pair
#define HWM_SPACE_SUPER_IO 0x10      // Super I/O configuration
#define HWM_SPACE_TSC 0x20           // CPUID and TSC reads of the waits

// The register of a channel, for the channels a rule covers.
typedef UINT16 HWM_REGISTER_OF(UINT8 Channel);

// Registers named by a rule: with RegisterOf, one register per channel from
// FirstChannel to LastChannel, named Name and the channel ("in3"); without,
// Register alone, named Name. Role follows the name ("in3 high limit").
typedef struct {
  UINT8 Space;        // one HWM_SPACE_ bit
  CONST CHAR8 *Name;  // NULL ends a row's rules
  CONST CHAR8 *Role;  // NULL for none
  HWM_REGISTER_OF *RegisterOf;
  UINT8 FirstChannel;
  UINT8 LastChannel;
  UINT16 Register;
} HWM_REGISTER_RULE;

#define HWM_KIND_REGISTER_RULES 7

// The rule of one register.
constexpr HWM_REGISTER_RULE HwmNamedRegister(UINT8 Space, CONST CHAR8 *Name, UINT16 Register) {
  return {Space, Name, nullptr, nullptr, 0, 0, Register};
}

// The rule of channels First to Last; Register is an expression of Channel.
#define HWM_CHANNEL_REGISTERS(Space, Name, Role, First, Last, Register)                           \
  HWM_REGISTER_RULE {                                                                             \
    (Space), (Name), (Role), [](UINT8 Channel) -> UINT16 { return (UINT16)(Register); }, (First), \
        (Last), 0                                                                                 \
  }

typedef struct {
  UINT8 Kind;
  HWM_READER *Read;   // NULL: the read hook refuses the kind in this family
  HWM_WRITER *Write;  // NULL: the write hook refuses it
  UINT8 Spaces;       // HWM_SPACE_ bits its reader and writer reach
  HWM_REGISTER_RULE Registers[HWM_KIND_REGISTER_RULES];
} HWM_FAMILY_KIND;

// The row of a kind in a family's table, or NULL.
template <UINTN N>
constexpr CONST HWM_FAMILY_KIND *HwmFindFamilyKind(CONST HWM_FAMILY_KIND (&Rows)[N], UINTN Kind) {
  for (CONST HWM_FAMILY_KIND &Row : Rows) {
    if (Row.Kind == Kind) {
      return &Row;
    }
  }
  return nullptr;
}

// Instantiated for each kind that a family must serve: a kind without a row
// in the family's table fails to compile, and the compiler's note names the
// table and the kind, as in "HwmFamilyKindRow<mHwmPortKinds, 12>".
template <CONST auto &Rows, UINTN Kind>
struct HwmFamilyKindRow {
  static_assert(HwmFindFamilyKind(Rows, Kind) != nullptr,
                "a kind of the catalogue has no row in its family's kind table");
  static constexpr bool Present = true;
};

// A family's rows against the kind table: each kind once and with a row
// there, a reader only for a kind the read hook serves and a writer only for
// one the write hook serves, and each rule inside the row's spaces.
template <UINTN N>
constexpr BOOLEAN HwmFamilyKindsAgree(CONST HWM_FAMILY_KIND (&Rows)[N]) {
  for (UINTN Index = 0; Index < N; Index++) {
    CONST HWM_FAMILY_KIND &Row = Rows[Index];
    CONST HWM_KIND_INFO *Info = HwmFindKind(Row.Kind);
    if (Info == nullptr || HwmFindFamilyKind(Rows, Row.Kind) != &Row) {
      return FALSE;
    }
    if ((Row.Read != nullptr && !Info->Readable) || (Row.Write != nullptr && !Info->Writable)) {
      return FALSE;
    }
    for (CONST HWM_REGISTER_RULE &Rule : Row.Registers) {
      if (Rule.Name != nullptr && (Rule.Space & Row.Spaces) == 0) {
        return FALSE;
      }
    }
  }
  return TRUE;
}

// The reading of Kind through the reader of its row in Rows, or
// HWM_VALUE_UNAVAILABLE without an access when no row of Rows reads it. The
// rows are constant: each becomes one comparison and a direct call, as a
// switch over the kinds would.
template <CONST auto &Rows, UINTN Row = 0>
inline UINT64 HwmReadByKind(UINTN Kind, HWM_HOST_CONTEXT *Context, UINT8 Channel) {
  if constexpr (Row == HwmCountOf(Rows)) {
    return HWM_VALUE_UNAVAILABLE;
  } else {
    if constexpr (Rows[Row].Read != nullptr) {
      if (Kind == Rows[Row].Kind) {
        return Rows[Row].Read(Context, Channel);
      }
    }
    return HwmReadByKind<Rows, Row + 1>(Kind, Context, Channel);
  }
}

// The status of the write of Kind through the writer of its row in Rows, or
// EFI_UNSUPPORTED without an access when no row of Rows writes it.
template <CONST auto &Rows, UINTN Row = 0>
inline EFI_STATUS HwmWriteByKind(UINTN Kind, HWM_HOST_CONTEXT *Context, UINT8 Channel) {
  if constexpr (Row == HwmCountOf(Rows)) {
    return EFI_UNSUPPORTED;
  } else {
    if constexpr (Rows[Row].Write != nullptr) {
      if (Kind == Rows[Row].Kind) {
        return Rows[Row].Write(Context, Channel);
      }
    }
    return HwmWriteByKind<Rows, Row + 1>(Kind, Context, Channel);
  }
}

// A reader for a kind that reads 0: HWM_KIND_NONE, through the conversion.
inline UINT64 HwmReadNothing(HWM_HOST_CONTEXT *, UINT8) { return 0; }

#endif  // HWM_FAMILY_KINDS_H_
