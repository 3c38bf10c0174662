// The test host's own view of the platform: the PEI services slots up to
// NotifyPpi, the notify descriptor, and the steps a scenario compiles to
// with their digest.
// Written from the public PI definitions.
#ifndef HWM_TEST_HOST_H_
#define HWM_TEST_HOST_H_

#include "HwmHostContext.h"
#include "HwmPei.h"

#define EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH 0x00000020

struct EFI_PEI_NOTIFY_DESCRIPTOR;

typedef EFI_STATUS(EFIAPI *EFI_PEIM_NOTIFY_ENTRY_POINT)(CONST EFI_PEI_SERVICES **PeiServices,
                                                        EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor,
                                                        VOID *Ppi);

struct EFI_PEI_NOTIFY_DESCRIPTOR {
  UINTN Flags;
  CONST EFI_GUID *Guid;
  EFI_PEIM_NOTIFY_ENTRY_POINT Notify;
};

typedef EFI_STATUS(EFIAPI *EFI_PEI_NOTIFY_PPI)(CONST EFI_PEI_SERVICES **PeiServices,
                                               CONST EFI_PEI_NOTIFY_DESCRIPTOR *NotifyList);

// The services table as far as the test host reads it.
typedef struct {
  EFI_TABLE_HEADER Hdr;
  EFI_PEI_INSTALL_PPI InstallPpi;
  EFI_PEI_REINSTALL_PPI ReInstallPpi;
  EFI_PEI_LOCATE_PPI LocatePpi;
  EFI_PEI_NOTIFY_PPI NotifyPpi;
} HWM_TEST_PEI_SERVICES;

#if defined(__i386__)
static_assert(__builtin_offsetof(HWM_TEST_PEI_SERVICES, NotifyPpi) == 36);
#endif

typedef enum { HwmTestInit, HwmTestRead, HwmTestWrite, HwmTestCall } HWM_TEST_ACTION;

// One step of the scenario after the boot that loaded the provider.
typedef struct {
  UINT32 Step;
  HWM_TEST_ACTION Action;
  UINT32 Slot;
  INT32 SensorId;
  UINT64 Value;
  UINT32 Scale;
} HWM_TEST_STEP;

// The scenario's steps, generated from its file at build time.
extern CONST HWM_TEST_STEP mHwmTestSteps[];
extern CONST UINT32 mHwmTestStepCount;
// The digest of the steps as hwmsim read them (make_steps.py), in hex.
extern CONST CHAR8 mHwmTestDigest[];

#endif  // HWM_TEST_HOST_H_
