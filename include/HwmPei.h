// The part of the PI PEI services table the provider uses: the table header,
// InstallPpi and LocatePpi in their slots, and the PPI descriptor.
#ifndef HWM_PEI_H_
#define HWM_PEI_H_

#include "HwmBase.h"

typedef VOID *EFI_PEI_FILE_HANDLE;

typedef struct {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
} EFI_TABLE_HEADER;

#define EFI_PEI_PPI_DESCRIPTOR_PPI 0x00000010
#define EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST 0x80000000

typedef struct {
  UINTN Flags;
  CONST EFI_GUID *Guid;
  VOID *Ppi;
} EFI_PEI_PPI_DESCRIPTOR;

struct EFI_PEI_SERVICES;

typedef EFI_STATUS(EFIAPI *EFI_PEI_INSTALL_PPI)(CONST EFI_PEI_SERVICES **PeiServices,
                                                CONST EFI_PEI_PPI_DESCRIPTOR *PpiList);
typedef EFI_STATUS(EFIAPI *EFI_PEI_REINSTALL_PPI)(CONST EFI_PEI_SERVICES **PeiServices,
                                                  CONST EFI_PEI_PPI_DESCRIPTOR *OldPpi,
                                                  CONST EFI_PEI_PPI_DESCRIPTOR *NewPpi);
typedef EFI_STATUS(EFIAPI *EFI_PEI_LOCATE_PPI)(CONST EFI_PEI_SERVICES **PeiServices,
                                               CONST EFI_GUID *Guid, UINTN Instance,
                                               EFI_PEI_PPI_DESCRIPTOR **PpiDescriptor, VOID **Ppi);

// The services table begins with these slots; the provider reads no later one,
// so the remaining services are not declared.
struct EFI_PEI_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_PEI_INSTALL_PPI InstallPpi;
  EFI_PEI_REINSTALL_PPI ReInstallPpi;
  EFI_PEI_LOCATE_PPI LocatePpi;
};

#if defined(__i386__)
static_assert(__builtin_offsetof(EFI_PEI_SERVICES, InstallPpi) == 24);
static_assert(__builtin_offsetof(EFI_PEI_SERVICES, LocatePpi) == 32);
static_assert(sizeof(EFI_PEI_PPI_DESCRIPTOR) == 12);
#endif

#endif  // HWM_PEI_H_
