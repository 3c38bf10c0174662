// The PPI GUIDs the provider consumes and produces, and the descriptor of the
// provider-ready PPI.
#include "HwmProvider.h"

constexpr EFI_GUID gHwmHostPpiGuid = {
    0x8D5339E3, 0x05C5, 0x4B2A, {0xB9, 0x30, 0x18, 0x48, 0x53, 0xDE, 0x60, 0x57}};

constexpr EFI_GUID gHwmHostAuxPpiGuid = {
    0x0270FC69, 0x8926, 0x4204, {0x3C, 0xA7, 0x32, 0x08, 0x06, 0xA9, 0x25, 0xB8}};

constexpr EFI_GUID gHwmProviderReadyPpiGuid = {
    0xF086AC03, 0x0822, 0x4EAA, {0xB4, 0xA0, 0x5A, 0x40, 0x3F, 0x76, 0xBE, 0x64}};

constexpr EFI_PEI_PPI_DESCRIPTOR mHwmProviderReadyPpiDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gHwmProviderReadyPpiGuid,
    nullptr};
