// A test host PEIM for QEMU: it plays the hardware-monitor host. It reports
// the digest of the steps it was built from, installs the host interface PPI
// (its own host context) and the second host PPI,
// answers HostQuery and ServiceCall, and once the provider has announced
// itself and returned to the PEI core, maps the memory windows onto any
// shared-memory devices, runs the scenario's steps and reports each result as
// one line on the debug console at port 0x402. Then it ends the machine.
// The announcement is reported as it comes ("hwm-announced"): the runner
// stops a boot whose provider does not announce itself soon after the host's
// PPIs are installed ("hwm-host").
#include "HwmTestHost.h"
#include "hw/HwmPrimitives.h"

#define HWM_DEBUG_CONSOLE_PORT 0x402
#define HWM_DEBUG_EXIT_PORT 0xF4
// isa-debug-exit ends QEMU with status (value << 1) | 1: 85, which QEMU
// never exits with for itself (run.py names it too).
#define HWM_EXIT_STEPS_DONE 0x2A
#define HWM_PCI_ADDRESS_PORT 0xCF8
#define HWM_PCI_DATA_PORT 0xCFC
#define HWM_PCI_ENABLE 0x80000000u
#define HWM_PCI_DEVICES 32
#define HWM_PCI_ID 0x00
#define HWM_PCI_COMMAND 0x04
#define HWM_PCI_COMMAND_IO_MEMORY 0x0003u
#define HWM_PCI_COMMAND_MEMORY 0x0002u
#define HWM_PCI_BAR2_LOW 0x18
#define HWM_PCI_BAR2_HIGH 0x1C
// Vendor 0x1AF4, device 0x1110: QEMU's shared-memory device.
#define HWM_IVSHMEM_ID 0x11101AF4u
#define HWM_WINDOW_COUNT 2

static CONST UINT32 mWindowBases[HWM_WINDOW_COUNT] = {HWM_MMIO_WINDOW_BASE, HWM_PORT_WINDOW_BASE};

static CONST EFI_GUID mHostPpiGuid = {
    0x8D5339E3, 0x05C5, 0x4B2A, {0xB9, 0x30, 0x18, 0x48, 0x53, 0xDE, 0x60, 0x57}};
static CONST EFI_GUID mHostAuxPpiGuid = {
    0x0270FC69, 0x8926, 0x4204, {0x3C, 0xA7, 0x32, 0x08, 0x06, 0xA9, 0x25, 0xB8}};
// Installed by the test host when the provider announces itself.
static CONST EFI_GUID mAnnouncedPpiGuid = {
    0x5FE81265, 0x0D12, 0x4F29, {0x99, 0x8D, 0xAD, 0xD8, 0x29, 0x4C, 0x58, 0xCE}};

static HWM_HOST_CONTEXT mContext;
static UINT32 mAuxPpi;
static UINT32 mServiceContext;
static HWM_SENSOR_REQUEST mRequest;

static VOID OutByte(UINT16 Port, UINT8 Value) {
  __asm__ volatile("outb %0, %1" : : "a"(Value), "Nd"(Port));
}

static VOID OutDword(UINT16 Port, UINT32 Value) {
  __asm__ volatile("outl %0, %1" : : "a"(Value), "Nd"(Port));
}

static UINT32 InDword(UINT16 Port) {
  UINT32 Value;
  __asm__ volatile("inl %1, %0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

static VOID Print(CONST CHAR8 *Text) {
  for (; *Text != 0; Text++) {
    OutByte(HWM_DEBUG_CONSOLE_PORT, (UINT8)*Text);
  }
}

// A space, "0x" and Digits lower-case hex digits.
static VOID PrintHex(UINT64 Value, UINT32 Digits) {
  Print(" 0x");
  for (UINT32 Index = 0; Index < Digits; Index++) {
    UINT32 Nibble = (UINT32)(Value >> (4 * (Digits - 1 - Index))) & 0xF;
    OutByte(HWM_DEBUG_CONSOLE_PORT, (UINT8)(Nibble < 10 ? '0' + Nibble : 'a' + Nibble - 10));
  }
}

static UINT32 PciRead(UINT32 Device, UINT32 Register) {
  OutDword(HWM_PCI_ADDRESS_PORT, HWM_PCI_ENABLE | (Device << 11) | Register);
  return InDword(HWM_PCI_DATA_PORT);
}

static VOID PciWrite(UINT32 Device, UINT32 Register, UINT32 Value) {
  OutDword(HWM_PCI_ADDRESS_PORT, HWM_PCI_ENABLE | (Device << 11) | Register);
  OutDword(HWM_PCI_DATA_PORT, Value);
}

// Places BAR2 of the first shared-memory devices on bus 0, in slot order, at
// the windows' addresses, and reports each as "hwm-window BASE SIZE".
static VOID MapWindows(VOID) {
  UINT32 Mapped = 0;
  for (UINT32 Device = 0; Device < HWM_PCI_DEVICES && Mapped < HWM_WINDOW_COUNT; Device++) {
    if (PciRead(Device, HWM_PCI_ID) != HWM_IVSHMEM_ID) {
      continue;
    }
    UINT32 Command = PciRead(Device, HWM_PCI_COMMAND);
    PciWrite(Device, HWM_PCI_COMMAND, Command & ~HWM_PCI_COMMAND_IO_MEMORY);
    PciWrite(Device, HWM_PCI_BAR2_LOW, 0xFFFFFFFFu);
    PciWrite(Device, HWM_PCI_BAR2_HIGH, 0xFFFFFFFFu);
    UINT32 Size = ~(PciRead(Device, HWM_PCI_BAR2_LOW) & ~0xFu) + 1;
    PciWrite(Device, HWM_PCI_BAR2_LOW, mWindowBases[Mapped]);
    PciWrite(Device, HWM_PCI_BAR2_HIGH, 0);
    PciWrite(Device, HWM_PCI_COMMAND,
             (Command & ~HWM_PCI_COMMAND_IO_MEMORY) | HWM_PCI_COMMAND_MEMORY);
    Print("hwm-window");
    PrintHex(mWindowBases[Mapped], 8);
    PrintHex(Size, 8);
    Print("\n");
    Mapped++;
  }
}

static UINT32 SlotOf(CONST HWM_TEST_STEP *Step) {
  switch (Step->Action) {
    case HwmTestInit:
      return HWM_HOOK_INIT;
    case HwmTestRead:
      return HWM_HOOK_READ;
    case HwmTestWrite:
      return HWM_HOOK_WRITE;
    case HwmTestCall:
      break;
  }
  return Step->Slot;
}

// Each step as "hwm-step N HOOKED STATUS VALUE SCALE"; HOOKED is 0 when the
// slot was empty and nothing was called.
static EFI_STATUS EFIAPI RunSteps(CONST EFI_PEI_SERVICES **, EFI_PEI_NOTIFY_DESCRIPTOR *, VOID *) {
  MapWindows();
  for (UINT32 Index = 0; Index < mHwmTestStepCount; Index++) {
    CONST HWM_TEST_STEP *Step = &mHwmTestSteps[Index];
    HWM_HOOK Hook = mContext.Hooks[SlotOf(Step)];
    mRequest.SensorId = Step->SensorId;
    mRequest.Reserved = 0;
    mRequest.Value = Step->Value;
    mRequest.Scale = Step->Scale;
    BOOLEAN Hooked = Hook != nullptr;
    EFI_STATUS Status = Hooked ? Hook(&mContext, &mRequest) : EFI_SUCCESS;
    Print("hwm-step");
    PrintHex(Step->Step, 8);
    PrintHex(Hooked, 2);
    PrintHex((UINT32)Status, 8);
    PrintHex(mRequest.Value, 16);
    PrintHex(mRequest.Scale, 8);
    Print("\n");
  }
  Print("hwm-end\n");
  OutByte(HWM_DEBUG_EXIT_PORT, HWM_EXIT_STEPS_DONE);
  for (;;) {
    __asm__ volatile("cli; hlt");
  }
}

static HWM_HOST_SERVICE mService;

static CONST EFI_PEI_PPI_DESCRIPTOR mAnnouncedPpi = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &mAnnouncedPpiGuid,
    nullptr};

static CONST EFI_PEI_NOTIFY_DESCRIPTOR mAnnouncedNotify = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    &mAnnouncedPpiGuid, RunSteps};

// The announcement comes from inside the provider's entry point: the steps
// wait for the dispatch notification that follows its return.
static EFI_STATUS EFIAPI ServiceCall(VOID *, HWM_ANNOUNCE_RECORD *) {
  Print("hwm-announced\n");
  return (*mContext.PeiServices)->InstallPpi(mContext.PeiServices, &mAnnouncedPpi);
}

static EFI_STATUS EFIAPI HostQuery(HWM_HOST_CONTEXT *, HWM_HOST_SERVICE **Service, UINTN) {
  mService.ServiceContext = &mServiceContext;
  mService.Reserved = nullptr;
  mService.ServiceCall = ServiceCall;
  *Service = &mService;
  return EFI_SUCCESS;
}

static EFI_PEI_PPI_DESCRIPTOR mHostPpis[] = {
    {EFI_PEI_PPI_DESCRIPTOR_PPI, &mHostPpiGuid, &mContext},
    {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &mHostAuxPpiGuid,
     &mAuxPpi},
};

extern "C" EFI_STATUS EFIAPI HwmTestHostEntryPoint(EFI_PEI_FILE_HANDLE,
                                                   CONST EFI_PEI_SERVICES **PeiServices) {
  mContext.HostQuery = HostQuery;
  mContext.PeiServices = PeiServices;
  CONST HWM_TEST_PEI_SERVICES *Services = (CONST HWM_TEST_PEI_SERVICES *)*PeiServices;
  EFI_STATUS Status = Services->NotifyPpi(PeiServices, &mAnnouncedNotify);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Print("hwm-digest ");
  Print(mHwmTestDigest);
  Print("\nhwm-host\n");
  return (*PeiServices)->InstallPpi(PeiServices, mHostPpis);
}
