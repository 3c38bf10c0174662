// Running the firmware image on Unicorn behind the substitute host.
//
// The image runs in user mode (CPL 3) of a flat protected-mode processor
// whose segments are those of a 32-bit Linux process, so that privileged
// instructions, hlt and far transfers to anything but that code segment
// raise the exceptions they raise natively, and a changed segment register
// is seen on return as the native engine sees it. I/O privilege level 3
// sends port I/O to the emulator's I/O hooks; what the native engine
// refuses there (cli, sti, other port forms) is refused at its sites, found
// by scanning the code (CodeSites.h).
//
// The processor pages, over tables the engine writes: the windows and the
// place of the previous copy are absent, so that an access there is a page
// fault that names the instruction, which the engine serves as the native
// engine serves its traps. Unicorn's memory hooks would send every load of
// the image through its slow path; and a place mapped anew at each boot
// would have its code translated anew.
//
// This header holds the engine's state (EmulatedProvider::Engine) and the
// parts of the emulated address space that more than one of its files uses:
// EmulatedAddressSpace.cpp lays out and loads, EmulatedTraps.cpp serves the
// hooks and the gates, EmulatedProvider.cpp makes the calls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "BoardProfile.h"
#include "CodeSites.h"
#include "EmulatedProvider.h"
#include "Ia32Layout.h"
#include "SubstituteHost.h"
#include "Unicorn.h"
#include "Watchdog.h"
#include "hw/HwmPrimitives.h"

namespace hwmsim {

// The emulated address space. Page 0 stays unmapped.
// The host's gates: each `int 0x81; ret`, reached through the host's records.
constexpr uint32_t kGatePage = 0x00001000;
constexpr uint32_t kGateBytes = 8;
constexpr uint8_t kGateInterrupt = 0x81;
constexpr uint8_t kGateCode[] = {0xCD, kGateInterrupt, 0xC3};
enum Gate : uint32_t { kLocatePpi, kInstallPpi, kHostQuery, kServiceCall, kReInstallPpi, kGates };
constexpr uint32_t gate_address(uint32_t gate) { return kGatePage + gate * kGateBytes; }
// A call returns to a gate of its own, which ends the emulation: Unicorn
// translates the address it is told to stop at afresh on every
// uc_emu_start, so it is given one that nothing reaches.
constexpr uint32_t kReturnAddress = kGatePage + 0x800;
constexpr uint32_t kReturned = kReturnAddress + 2;
// Two loads from the windows and a jump to the return gate: what the engine
// runs once, when it starts, to find the processor's record of the exception
// in flight (find_exception_record).
constexpr uint32_t kProbe = kGatePage + 0x600;
constexpr uint32_t kProbeLoadBytes = 5;
constexpr uint64_t kNoStop = 0xFFFFFFFFu;
// The host's records in their IA32 layout.
constexpr uint32_t kHostData = 0x00010000;
constexpr uint32_t kHostDataBytes = 0x8000;
constexpr uint32_t kGuestContext = kHostData;
constexpr uint32_t kGuestServices = kHostData + 0x7000;
constexpr uint32_t kGuestServicesPointer = kGuestServices + 0x40;
constexpr uint32_t kGuestService = kGuestServices + 0x50;
constexpr uint32_t kGuestServiceContext = kGuestServices + 0x60;
constexpr uint32_t kGuestAuxPpi = kGuestServices + 0x64;
constexpr uint32_t kGuestRequest = kGuestServices + 0x80;
static_assert(kGuestContext + ia32::kContextBytes <= kGuestServices);
static_assert(kGuestRequest + ia32::kRequestBytes <= kHostData + kHostDataBytes);
// The stack, with an unmapped guard page below it, as on the native engine.
constexpr uint32_t kStackBottom = 0x00100000;
constexpr uint32_t kStackBytes = 64 * 1024;
constexpr uint32_t kStackTop = kStackBottom + kStackBytes;
// Stores below this part of the stack are seen by the invalid-access hook
// (that part is mapped without access); only this part is scanned after a
// call, unless the call went deeper.
constexpr uint32_t kScannedStackBytes = 4096;
constexpr uint32_t kDeepStackBytes = kStackBytes - kScannedStackBytes;
constexpr uint32_t kPaint = 0xA55AC33Cu;
// Both windows, adjacent: one block of memory with one pair of hooks.
static_assert(HWM_MMIO_WINDOW_BASE + kWindowBytes == HWM_PORT_WINDOW_BASE);
constexpr uint32_t kWindows = HWM_MMIO_WINDOW_BASE;
constexpr uint32_t kWindowsBytes = 2 * kWindowBytes;
// The segments of a 32-bit Linux process: code 0x23, data 0x2b, %gs 0x63
// (its thread data), %fs null.
constexpr uint32_t kUserCode = 0x23;
constexpr uint32_t kUserData = 0x2B;
constexpr uint32_t kUserFs = 0x00;
constexpr uint32_t kUserGs = 0x63;
// EFLAGS at each call: the reserved bit, IF, and I/O privilege level 3.
constexpr uint32_t kCallFlags = 0x3202;

inline uint32_t get32(const uint8_t *bytes) {
  uint32_t value;
  std::memcpy(&value, bytes, 4);
  return value;
}
inline void put32(uint8_t *bytes, uint32_t value) { std::memcpy(bytes, &value, 4); }

struct EmulatedProvider::Engine {
  struct Block {
    uint32_t address = 0;
    uint32_t bytes = 0;
    uint8_t *host = nullptr;
    uint32_t perms = 0;
  };
  // One of the two places a copy is loaded in, with its relocated bytes.
  struct Place {
    uint32_t address = 0;
    uint32_t bytes = 0;
    uint8_t *host = nullptr;
    std::vector<uint8_t> pristine;
    std::vector<Block> pages;
  };
  enum class Outcome { returned, fault, runaway };

  Engine(const FirmwareImage &image);
  ~Engine();

  void check(uc_err error, const char *what) const {
    if (error != UC_ERR_OK) {
      throw std::runtime_error(std::string("the emulated engine cannot ") + what + ": " +
                               api.strerror(error));
    }
  }
  // Unicorn checks its own access rights before the page tables, and a
  // refusal there comes without the instruction's address; so it is given
  // read and write wherever the block has any access, and the page tables
  // say what may be written (a write elsewhere is a page fault, which names
  // the instruction).
  void map(Block block) {
    uint32_t perms = block.perms;
    if (perms != UC_PROT_NONE) {
      perms |= UC_PROT_READ | UC_PROT_WRITE;
    }
    check(api.mem_map_ptr(uc, block.address, block.bytes, perms, block.host), "map memory");
  }
  uint32_t reg(int id) const {
    uint32_t value = 0;
    api.reg_read(uc, id, &value);
    return value;
  }
  void set_reg(int id, uint32_t value) { api.reg_write(uc, id, &value); }

  // The host bytes behind [address, address + bytes) if it lies in one block
  // whose access includes `perms`.
  uint8_t *bytes_at(uint32_t address, uint32_t bytes, uint32_t perms) const;
  bool in_copy(uint32_t address) const {
    return address - copy.address < image.pe().size_of_image();
  }

  void load();
  uint32_t places_stride() const;
  uint32_t place_tables() const;
  void prepare(Place &place, uint32_t base);
  void enable_paging();
  void enter_user_mode();
  void set_pages(uint32_t *entries, uint32_t first, const Block &block, bool present);
  void set_present(const Place &place, bool present);
  void fill_address_space();
  void fill(uint64_t begin, uint64_t end);
  uint32_t page_entry(uint32_t address) const;
  void find_exception_record();
  void note_exception_record();
  void restore_without_exception();
  uint32_t run(uint32_t function, uint32_t argument0, uint32_t argument1);
  std::string left_state() const;
  void restore_segments();
  void finish_stack();

  void sync_to_guest();
  void sync_from_guest();
  uint32_t to_guest(const void *pointer) const;
  const void *to_host(uint32_t address) const;

  // Ends the call as a fault of the image, once; `at` is the instruction.
  void fault(const char *what, uint32_t at, std::optional<uint32_t> fault_address, const char *why);
  void fail(const std::string &message);
  // Runs one board access; a runaway wait or step stops the call.
  template <typename Body>
  bool served(Body body);

  void gate(uint32_t which);
  void page_fault();

  static uint32_t on_in(uc_engine *uc, uint32_t port, int size, void *user);
  static void on_out(uc_engine *uc, uint32_t port, int size, uint32_t value, void *user);
  static int on_cpuid(uc_engine *uc, void *user);
  static void on_site(uc_engine *uc, uint64_t address, uint32_t size, void *user);
  static void on_interrupt(uc_engine *uc, uint32_t number, void *user);
  static bool on_invalid(uc_engine *uc, uc_mem_type type, uint64_t address, int size, int64_t value,
                         void *user);

  const UnicornLibrary &api;
  const FirmwareImage &image;
  uc_engine *uc = nullptr;
  SubstituteHost *host = nullptr;
  std::vector<Block> fixed;
  Place places[2];
  int current = -1;
  Block copy;
  std::vector<Block> copy_pages;
  std::vector<CodeSite> sites;
  // What each code site's hooks are given: the site, so that no hook looks
  // it up.
  struct SiteHook {
    Engine *engine;
    const CodeSite *site;
  };
  std::vector<SiteHook> site_hooks;
  // A processor context, and where in it the processor keeps the exception
  // in flight: Unicorn leaves that set once its hook has taken an exception,
  // and the processor would make the next page fault a double fault.
  uc_context *context = nullptr;
  std::size_t exception_record = 0;
  // The processor as each call finds it: in user mode, with no exception in
  // flight (the record, cleared in a hook, is found set again once the
  // emulation has ended).
  uc_context *start = nullptr;
  // The processor in ring 0, from where enter_user_mode starts.
  uc_context *kernel = nullptr;
  // While the engine finds that record: the context before any exception,
  // and the page faults taken.
  bool probing = false;
  std::vector<uint8_t> unexcepted;
  unsigned probe_faults = 0;

  // Each lookup slot as last translated, both ways: the two forms of it
  // name the same things, so that a slot that is the same on its side
  // again is not translated anew.
  struct SlotCopy {
    HWM_LOOKUP_SLOT host{};
    std::array<uint8_t, ia32::kSlotBytes> guest{};
    bool valid = false;
  };
  std::array<SlotCopy, HWM_LOOKUP_CACHE_SLOTS + 1> slot_copies{};

  bool stopped = false;
  // Whether the call came back through its return gate.
  bool returned = false;
  Outcome outcome = Outcome::returned;
  std::string message;
  uint32_t deepest_store = kStackTop;
  uint32_t last_use = 0;
  Watchdog watchdog;
};

}  // namespace hwmsim
