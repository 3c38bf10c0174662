// A substitute for the hardware-monitor host and the PEI core: it owns the
// host context of the current boot, publishes it as the host interface PPI,
// serves LocatePpi, InstallPpi, HostQuery and ServiceCall with configurable
// statuses, and records each call in the trace.
#pragma once

#include <cstdint>
#include <memory>

#include "HwmHostContext.h"
#include "Trace.h"

// The provider may call the host with only 4-byte stack alignment, as the
// IA32 image does: on i386 the host's entries realign their frames.
#if defined(__i386__)
#define HWM_HOST_ENTRY __attribute__((force_align_arg_pointer))
#else
#define HWM_HOST_ENTRY
#endif

namespace hwmsim {

// The host functions that the provider calls: the two PEI services it uses,
// HostQuery and ServiceCall.
struct HostEntries {
  EFI_PEI_LOCATE_PPI locate_ppi;
  EFI_PEI_INSTALL_PPI install_ppi;
  HWM_HOST_QUERY host_query;
  HWM_SERVICE_CALL service_call;
};

// What the host answers, as IA32 status codes. An error from LocatePpi means
// the PPI is absent; success or a warning means it is found.
struct HostStatuses {
  uint32_t host_ppi = 0;
  uint32_t aux_ppi = 0;
  uint32_t host_query = 0;
  uint32_t install_ppi = 0;
  bool operator==(const HostStatuses &) const = default;
};

class SubstituteHost {
 public:
  SubstituteHost(Trace &trace, HostStatuses statuses);
  ~SubstituteHost();
  SubstituteHost(const SubstituteHost &) = delete;
  SubstituteHost &operator=(const SubstituteHost &) = delete;

  // A new boot: the context zero-filled again except PeiServices and HostQuery.
  void new_boot();

  HWM_HOST_CONTEXT &context() { return *context_; }
  const HWM_HOST_CONTEXT &context() const { return *context_; }
  const EFI_PEI_SERVICES **pei_services() { return &services_pointer_; }
  void set_statuses(const HostStatuses &statuses) { statuses_ = statuses; }

  // The second host PPI's instance, which the provider stores in AuxPpi.
  const void *aux_ppi() const { return &aux_ppi_instance_; }
  // The context that HostQuery's service record hands the provider, which
  // ServiceCall checks.
  const void *service_context() const { return &service_context_; }

  // The host's own entries.
  static HostEntries own_entries();

  // Makes `host` the one that serves the PEI services and host calls for its
  // lifetime, so that several platforms can take turns in one process.
  class Activation {
   public:
    explicit Activation(SubstituteHost &host);
    ~Activation();
    Activation(const Activation &) = delete;
    Activation &operator=(const Activation &) = delete;

   private:
    SubstituteHost *previous_;
  };
  // What the services table, the service record and every new context hand
  // the provider from now on, in place of the host's own entries: a provider
  // that runs elsewhere may route its calls through gates of its own.
  void route_entries(const HostEntries &entries);

 private:
  static SubstituteHost &active();
  static HWM_HOST_ENTRY EFI_STATUS EFIAPI locate_ppi(const EFI_PEI_SERVICES **services,
                                                     const EFI_GUID *guid, UINTN instance,
                                                     EFI_PEI_PPI_DESCRIPTOR **descriptor,
                                                     void **ppi);
  static HWM_HOST_ENTRY EFI_STATUS EFIAPI install_ppi(const EFI_PEI_SERVICES **services,
                                                      const EFI_PEI_PPI_DESCRIPTOR *list);
  static HWM_HOST_ENTRY EFI_STATUS EFIAPI reinstall_ppi(const EFI_PEI_SERVICES **services,
                                                        const EFI_PEI_PPI_DESCRIPTOR *old_ppi,
                                                        const EFI_PEI_PPI_DESCRIPTOR *new_ppi);
  static HWM_HOST_ENTRY EFI_STATUS EFIAPI host_query(HWM_HOST_CONTEXT *context,
                                                     HWM_HOST_SERVICE **service, UINTN selector);
  static HWM_HOST_ENTRY EFI_STATUS EFIAPI service_call(void *service_context,
                                                       HWM_ANNOUNCE_RECORD *record);

  Trace &trace_;
  HostStatuses statuses_;
  HostEntries entries_ = own_entries();
  std::unique_ptr<HWM_HOST_CONTEXT> context_ = std::make_unique<HWM_HOST_CONTEXT>();
  EFI_PEI_SERVICES services_{};
  const EFI_PEI_SERVICES *services_pointer_ = &services_;
  HWM_HOST_SERVICE service_{};
  uint8_t service_context_ = 0;
  uint8_t aux_ppi_instance_ = 0;
};

}  // namespace hwmsim
