// Base types of the provider: the UEFI scalar types, EFI_STATUS and its codes,
// EFI_GUID and the calling convention. Written from the public UEFI definitions;
// the provider includes no standard library header.
#ifndef HWM_BASE_H_
#define HWM_BASE_H_

typedef unsigned char UINT8;
typedef signed char INT8;
typedef unsigned short UINT16;
typedef short INT16;
typedef unsigned int UINT32;
typedef int INT32;
typedef unsigned long long UINT64;
typedef long long INT64;
typedef unsigned char BOOLEAN;
typedef char CHAR8;
typedef unsigned short CHAR16;
typedef void VOID;

#if defined(__x86_64__)
typedef UINT64 UINTN;
typedef INT64 INTN;
// The UEFI x64 calling convention is the Microsoft one.
#define EFIAPI __attribute__((ms_abi))
#elif defined(__i386__)
typedef UINT32 UINTN;
typedef INT32 INTN;
#define EFIAPI __attribute__((cdecl))
#else
#error "the provider is built for IA32, or for x86-64 hosts"
#endif

#define CONST const
#define TRUE ((BOOLEAN)1)
#define FALSE ((BOOLEAN)0)

static_assert(sizeof(UINT8) == 1 && sizeof(UINT16) == 2 && sizeof(UINT32) == 4 &&
              sizeof(UINT64) == 8 && sizeof(UINTN) == sizeof(VOID *));

typedef UINTN EFI_STATUS;

#define HWM_STATUS_ERROR_BIT (((UINTN)1) << (sizeof(UINTN) * 8 - 1))
#define EFI_ERROR_CODE(Code) (HWM_STATUS_ERROR_BIT | (UINTN)(Code))
#define EFI_ERROR(Status) (((EFI_STATUS)(Status)&HWM_STATUS_ERROR_BIT) != 0)

#define EFI_SUCCESS ((EFI_STATUS)0)
#define EFI_INVALID_PARAMETER EFI_ERROR_CODE(2)
#define EFI_UNSUPPORTED EFI_ERROR_CODE(3)
#define EFI_NOT_READY EFI_ERROR_CODE(6)
#define EFI_DEVICE_ERROR EFI_ERROR_CODE(7)
#define EFI_OUT_OF_RESOURCES EFI_ERROR_CODE(9)
#define EFI_NOT_FOUND EFI_ERROR_CODE(14)
#define EFI_ABORTED EFI_ERROR_CODE(21)

typedef struct {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
} EFI_GUID;

static_assert(sizeof(EFI_GUID) == 16);

// The address of a table row, held in a register from here on: the row's
// fields are then read relative to it, rather than each at an absolute address
// that costs the image a relocation of its own.
template <typename ROW>
inline CONST ROW *HwmRowPointer(CONST ROW *Row) {
  __asm__("" : "+r"(Row));
  return Row;
}

#endif  // HWM_BASE_H_
