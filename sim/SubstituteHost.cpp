// The substitute host's PEI services and host calls.
#include "SubstituteHost.h"

#include <cstring>
#include <stdexcept>

#include "Format.h"
#include "host/HwmProvider.h"

namespace hwmsim {

namespace {

// The host that serves the PEI services and host calls: the first one made,
// or the one a platform activated around its provider's calls.
SubstituteHost *gActiveHost = nullptr;

// Compares all 16 bytes of the GUIDs, so a PPI matches only when every field is equal.
bool same_guid(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

SubstituteHost::SubstituteHost(Trace &trace, HostStatuses statuses)
    : trace_(trace), statuses_(statuses) {
  // A later host does not displace the first. It serves calls only inside an Activation, or if it
  // is made after the active host has gone.
  if (gActiveHost == nullptr) {
    gActiveHost = this;
  }
  services_.Hdr.Signature = 0x5652455320494550ULL;  // "PEI SERV"
  services_.Hdr.HeaderSize = sizeof services_;
  services_.ReInstallPpi = reinstall_ppi;
  service_.ServiceContext = &service_context_;
  route_entries(entries_);
  // Must follow route_entries: it copies HostQuery from entries_, and it is the one place that
  // sets the context's PeiServices.
  new_boot();
}

SubstituteHost::~SubstituteHost() {
  // A host that is not the active one leaves the pointer alone, so destroying it does not cut off
  // the host being served.
  if (gActiveHost == this) {
    gActiveHost = nullptr;
  }
}

SubstituteHost::Activation::Activation(SubstituteHost &host) : previous_(gActiveHost) {
  gActiveHost = &host;
}

// Nested activations must end in reverse order, since each puts back the host it found, which may
// be null.
SubstituteHost::Activation::~Activation() { gActiveHost = previous_; }

// The entries are static and get no host argument, so they find their host here; one must be
// active before the provider calls.
SubstituteHost &SubstituteHost::active() { return *gActiveHost; }

HostEntries SubstituteHost::own_entries() {
  return {locate_ppi, install_ppi, host_query, service_call};
}

void SubstituteHost::route_entries(const HostEntries &entries) {
  entries_ = entries;
  services_.InstallPpi = entries.install_ppi;
  services_.LocatePpi = entries.locate_ppi;
  service_.ServiceCall = entries.service_call;
  // Patches the current context as well, so the change holds at once; later boots take it from
  // entries_.
  context_->HostQuery = entries.host_query;
}

void SubstituteHost::new_boot() {
  // Zeroed in place: as fresh as a new allocation, without one per boot.
  std::memset(context_.get(), 0, sizeof *context_);
  context_->HostQuery = entries_.host_query;
  context_->PeiServices = &services_pointer_;
}

HWM_HOST_ENTRY EFI_STATUS EFIAPI SubstituteHost::locate_ppi(const EFI_PEI_SERVICES **,
                                                            const EFI_GUID *guid, UINTN,
                                                            EFI_PEI_PPI_DESCRIPTOR **, void **ppi) {
  SubstituteHost &host = active();
  // Stays in force for a GUID that matches neither PPI, and instance then stays null.
  uint32_t status = 0x8000000Eu;  // EFI_NOT_FOUND
  void *instance = nullptr;
  if (same_guid(*guid, gHwmHostPpiGuid)) {
    status = host.statuses_.host_ppi;
    instance = host.context_.get();
  } else if (same_guid(*guid, gHwmHostAuxPpiGuid)) {
    status = host.statuses_.aux_ppi;
    instance = &host.aux_ppi_instance_;
  }
  // The error bit is the top bit of the native width, so the IA32 code is converted before the
  // test. 0x8000000E becomes an error and leaves *ppi untouched, while a warning such as 1 still
  // hands out the instance.
  EFI_STATUS native = to_native_status(status);
  if (!EFI_ERROR(native)) {
    *ppi = instance;
  }
  Access access;
  access.kind = AccessKind::locate_ppi;
  access.where = status;
  AccessDetail detail;
  detail.guid = *guid;
  // This overload puts the detail's index in access.value, so nothing else can be kept there.
  host.trace_.append(access, detail);
  return native;
}

HWM_HOST_ENTRY EFI_STATUS EFIAPI SubstituteHost::install_ppi(const EFI_PEI_SERVICES **,
                                                             const EFI_PEI_PPI_DESCRIPTOR *list) {
  SubstituteHost &host = active();
  uint32_t status = host.statuses_.install_ppi;
  Access access;
  access.kind = AccessKind::install_ppi;
  access.where = status;
  // Only the first descriptor is looked at, and it is recorded rather than stored: a later
  // locate_ppi does not find it.
  access.flag = list->Ppi != nullptr;
  AccessDetail detail;
  detail.guid = *list->Guid;
  detail.descriptor_flags = static_cast<uint32_t>(list->Flags);
  host.trace_.append(access, detail);
  return to_native_status(status);
}

HWM_HOST_ENTRY EFI_STATUS EFIAPI SubstituteHost::reinstall_ppi(const EFI_PEI_SERVICES **,
                                                               const EFI_PEI_PPI_DESCRIPTOR *,
                                                               const EFI_PEI_PPI_DESCRIPTOR *) {
  return EFI_UNSUPPORTED;
}

HWM_HOST_ENTRY EFI_STATUS EFIAPI SubstituteHost::host_query(HWM_HOST_CONTEXT *,
                                                            HWM_HOST_SERVICE **service,
                                                            UINTN selector) {
  SubstituteHost &host = active();
  uint32_t status = host.statuses_.host_query;
  EFI_STATUS native = to_native_status(status);
  if (!EFI_ERROR(native)) {
    *service = &host.service_;
  }
  Access access;
  access.kind = AccessKind::host_query;
  access.where = status;
  // The selector is only recorded; the answer does not depend on it.
  access.value = selector;
  host.trace_.append(access);
  return native;
}

HWM_HOST_ENTRY EFI_STATUS EFIAPI SubstituteHost::service_call(void *service_context,
                                                              HWM_ANNOUNCE_RECORD *record) {
  SubstituteHost &host = active();
  Access access;
  access.kind = AccessKind::service_call;
  // A wrong context shows up only as flag 0 in the trace; the call still succeeds.
  access.flag = service_context == host.service_.ServiceContext;
  AccessDetail detail;
  static_assert(sizeof record->Bytes == sizeof detail.record);
  std::memcpy(detail.record.data(), record->Bytes, sizeof detail.record);
  host.trace_.append(access, detail);
  return EFI_SUCCESS;
}

}  // namespace hwmsim
