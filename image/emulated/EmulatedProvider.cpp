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
#include "EmulatedProvider.h"

#include <setjmp.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "Board.h"
#include "CodeSites.h"
#include "Format.h"
#include "Ia32Layout.h"
#include "ImageLayout.h"
#include "Instruction.h"
#include "SubstituteHost.h"
#include "Unicorn.h"
#include "Watchdog.h"
#include "hw/HwmPrimitives.h"

namespace hwmsim {

namespace {

constexpr uint32_t kPage = 0x1000;

// The emulated address space. Page 0 stays unmapped.
// The host's gates: each `int 0x81; ret`, reached through the host's records.
constexpr uint32_t kGatePage = 0x00001000;
constexpr uint32_t kGateBytes = 8;
constexpr uint8_t kGateInterrupt = 0x81;
constexpr uint8_t kGateCode[] = {0xCD, kGateInterrupt, 0xC3};
constexpr uint8_t kHlt = 0xF4;
enum Gate : uint32_t { kLocatePpi, kInstallPpi, kHostQuery, kServiceCall, kReInstallPpi, kGates };
constexpr uint32_t gate_address(uint32_t gate) { return kGatePage + gate * kGateBytes; }
// A call returns to a gate of its own, which ends the emulation: Unicorn
// translates the address it is told to stop at afresh on every
// uc_emu_start, so it is given one that nothing reaches.
constexpr uint32_t kReturnAddress = kGatePage + 0x800;
constexpr uint8_t kReturnCode[] = {0xCD, kGateInterrupt, kHlt};
constexpr uint32_t kReturned = kReturnAddress + 2;
// Two loads from the windows and a jump to the return gate: what the engine
// runs once, when it starts, to find the processor's record of the exception
// in flight (find_exception_record).
constexpr uint32_t kProbe = kGatePage + 0x600;
constexpr uint8_t kLoadEax = 0xA1;
constexpr uint8_t kJump = 0xE9;
constexpr uint32_t kJumpBytes = 5;
constexpr uint32_t kProbeLoadBytes = 5;
constexpr uint64_t kNoStop = 0xFFFFFFFFu;
// What switches the processor to user mode once, when the engine starts.
constexpr uint32_t kUserModeSwitch = kGatePage + 0x400;
// mov eax, cr3; mov cr3, eax (which drops the processor's translations of
// linear addresses: Unicorn's own register writes do not); iret.
constexpr uint8_t kUserModeCode[] = {0x0F, 0x20, 0xD8, 0x0F, 0x22, 0xD8, 0xCF};
constexpr uint32_t kGdt = 0x00002000;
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
// The page directory, the page table of the first 4 MiB (the host's pages
// and the stack), then the page tables of the two places.
constexpr uint32_t kPageTables = 0x00020000;
constexpr uint32_t kPagePresent = 0x01;
constexpr uint32_t kPageWritable = 0x02;
constexpr uint32_t kPageUser = 0x04;
constexpr uint32_t kPageAccessed = 0x20;
constexpr uint32_t kPageDirty = 0x40;
// Accessed and dirty are set already, so that the processor never writes
// the tables, which the image cannot write either.
constexpr uint32_t kPageEntry = kPagePresent | kPageUser | kPageAccessed | kPageDirty;
constexpr uint32_t kTableSpan = 4u << 20;
constexpr uint32_t kCr0Paging = 0x80000000u;
constexpr uint8_t kPageFault = 14;
// The processor's record of the exception in flight before any: none.
constexpr int32_t kNoException = -1;
// The stack, with an unmapped guard page below it, as on the native engine.
constexpr uint32_t kStackBottom = 0x00100000;
constexpr uint32_t kStackBytes = 64 * 1024;
constexpr uint32_t kStackTop = kStackBottom + kStackBytes;
static_assert(kStackTop <= kTableSpan);
// Stores below this part of the stack are seen by the invalid-access hook
// (that part is mapped without access); only this part is scanned after a
// call, unless the call went deeper.
constexpr uint32_t kScannedStackBytes = 4096;
constexpr uint32_t kDeepStackBytes = kStackBytes - kScannedStackBytes;
constexpr uint32_t kPaint = 0xA55AC33Cu;
// Where copies of the image are placed: two places, one after the other.
constexpr uint32_t kArena = 0x01000000;
static_assert(kArena % kTableSpan == 0);
// The largest image the engine maps: the guest's memory is this, the
// windows, the stack and the host's pages, and nothing else.
constexpr uint32_t kLargestImage = 64u << 20;
// Both windows, adjacent: one block of memory with one pair of hooks.
constexpr uint32_t kWindowBytes = 64 * 1024;
static_assert(HWM_MMIO_WINDOW_BASE + kWindowBytes == HWM_PORT_WINDOW_BASE);
constexpr uint32_t kWindows = HWM_MMIO_WINDOW_BASE;
constexpr uint32_t kWindowsBytes = 2 * kWindowBytes;
// The tables of the largest image's two places fit below the stack's guard page.
static_assert(kPageTables +
                  (2 + (2 * (kLargestImage + 2 * kPage) + kTableSpan - 1) / kTableSpan) * kPage <=
              kStackBottom - kPage);
// What Unicorn reserves for its translated code (1 GiB) and the process
// with the guest's memory and the board's records around it.
constexpr uint64_t kUnicornAddressSpace = uint64_t{1536} << 20;
// The image's address space, all 4 GiB of it.
constexpr uint64_t kAddressSpace = uint64_t{1} << 32;
// A host address that the image's address space has no name for.
constexpr uint32_t kForeign = 0xFFFFF000u;

// The segments of a 32-bit Linux process: code 0x23, data 0x2b, %gs 0x63
// (its thread data), %fs null; and a ring-0 code and stack segment that
// only the switch to user mode uses.
constexpr uint32_t kUserCode = 0x23;
constexpr uint32_t kUserData = 0x2B;
constexpr uint32_t kUserFs = 0x00;
constexpr uint32_t kUserGs = 0x63;
constexpr uint32_t kKernelCode = 0x08;
constexpr uint32_t kKernelData = 0x10;
constexpr unsigned kGdtEntries = 16;
// EFLAGS at each call: the reserved bit, IF, and I/O privilege level 3.
constexpr uint32_t kCallFlags = 0x3202;
constexpr uint32_t kAlignmentCheck = 0x40000;
constexpr unsigned kLongestInstruction = 15;
// The general registers in their encoding order.
constexpr int kGeneralRegisters[] = {UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX,
                                     UC_X86_REG_EBX, UC_X86_REG_ESP, UC_X86_REG_EBP,
                                     UC_X86_REG_ESI, UC_X86_REG_EDI};
static_assert(std::size(kGeneralRegisters) == std::tuple_size_v<Registers>);

// A flat 4 GiB descriptor with the accessed bit already set (so that the
// processor never writes the read-only table).
constexpr uint64_t flat_descriptor(unsigned type, unsigned privilege) {
  return 0xFFFFull | 0xFull << 48 | uint64_t{0x90u | privilege << 5 | type} << 40 | 0xCull << 52;
}
constexpr unsigned kCodeType = 0xB;
constexpr unsigned kDataType = 0x3;

uint32_t get32(const uint8_t *bytes) {
  uint32_t value;
  std::memcpy(&value, bytes, 4);
  return value;
}
void put32(uint8_t *bytes, uint32_t value) { std::memcpy(bytes, &value, 4); }

// Slots compared field by field and word by word: the C library's memcmp is
// slower for so few bytes, and under AddressSanitizer much slower.
bool same_slot(const HWM_LOOKUP_SLOT &a, const HWM_LOOKUP_SLOT &b) {
  return a.Marker == b.Marker && a.SensorId == b.SensorId && a.Entry == b.Entry &&
         a.Detector == b.Detector && a.VariantList == b.VariantList && a.Variant == b.Variant;
}
bool same_guest_slot(const uint8_t *a, const uint8_t *b) {
  for (uint32_t offset = 0; offset < ia32::kSlotBytes; offset += 4) {
    if (get32(a + offset) != get32(b + offset)) {
      return false;
    }
  }
  return true;
}

uint8_t *map_host(uint32_t bytes) {
  void *memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) {
    throw std::system_error(errno, std::generic_category(), "cannot map the emulated memory");
  }
  return static_cast<uint8_t *>(memory);
}

}  // namespace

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
  void clear_exception();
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

EmulatedProvider::Engine::Engine(const FirmwareImage &firmware)
    : api(UnicornLibrary::get()), image(firmware), watchdog([this] { api.emu_stop(uc); }) {
  if (image.pe().size_of_image() > kLargestImage) {
    throw ImageError(image.pe().origin() + ": the image is larger than the " +
                     std::to_string(kLargestImage >> 20) + " MiB the emulated engine maps");
  }
  EmulatedProvider::check_available();
  check(api.open(UC_ARCH_X86, UC_MODE_32, &uc), "start Unicorn");
  fixed = {{kGatePage, kPage, nullptr, UC_PROT_READ | UC_PROT_EXEC},
           {kGdt, kPage, nullptr, UC_PROT_READ},
           {kHostData, kHostDataBytes, nullptr, UC_PROT_READ | UC_PROT_WRITE},
           {kStackBottom, kStackBytes, nullptr, UC_PROT_READ | UC_PROT_WRITE},
           {kWindows, kWindowsBytes, nullptr, UC_PROT_READ | UC_PROT_WRITE},
           {kPageTables, (2 + place_tables()) * kPage, nullptr, UC_PROT_READ}};
  for (Block &block : fixed) {
    block.host = map_host(block.bytes);
    if (block.address != kStackBottom) {
      map(block);
    }
  }
  // The stack below its top part is mapped without access, so that a store
  // there reaches on_invalid (which lets it through) and no memory hook is
  // needed: with one, Unicorn would send every store through it.
  map({kStackBottom, kDeepStackBytes, fixed[3].host, UC_PROT_NONE});
  map({kStackTop - kScannedStackBytes, kScannedStackBytes, fixed[3].host + kDeepStackBytes,
       UC_PROT_READ | UC_PROT_WRITE});
  uint8_t *gates = fixed[0].host;
  std::memset(gates, kHlt, kPage);
  for (uint32_t gate = 0; gate < kGates; gate++) {
    std::memcpy(gates + gate * kGateBytes, kGateCode, sizeof kGateCode);
  }
  std::memcpy(gates + (kReturnAddress - kGatePage), kReturnCode, sizeof kReturnCode);
  std::memcpy(gates + (kUserModeSwitch - kGatePage), kUserModeCode, sizeof kUserModeCode);
  uint8_t *probe = gates + (kProbe - kGatePage);
  for (unsigned load = 0; load < 2; load++) {
    probe[0] = kLoadEax;
    put32(probe + 1, kWindows);
    probe += kProbeLoadBytes;
  }
  probe[0] = kJump;
  put32(probe + 1, kReturnAddress - (kProbe + 2 * kProbeLoadBytes + kJumpBytes));

  uint64_t gdt[kGdtEntries] = {};
  gdt[kKernelCode >> 3] = flat_descriptor(kCodeType, 0);
  gdt[kKernelData >> 3] = flat_descriptor(kDataType, 0);
  gdt[kUserCode >> 3] = flat_descriptor(kCodeType, 3);
  gdt[kUserData >> 3] = flat_descriptor(kDataType, 3);
  gdt[kUserGs >> 3] = flat_descriptor(kDataType, 3);
  std::memcpy(fixed[1].host, gdt, sizeof gdt);
  uc_x86_mmr gdtr{0, kGdt, sizeof gdt - 1, 0};
  check(api.reg_write(uc, UC_X86_REG_GDTR, &gdtr), "load the descriptor table");
  enable_paging();

  // The host's records that stay for the life of the engine, as on the
  // substitute host: the services table and the service record.
  uint8_t *services = bytes_at(kGuestServices, ia32::kServicesBytes, UC_PROT_WRITE);
  uint64_t signature = 0x5652455320494550ULL;  // "PEI SERV"
  std::memcpy(services, &signature, sizeof signature);
  put32(services + 12, ia32::kServicesBytes);  // HeaderSize
  put32(services + ia32::kServicesInstallPpi, gate_address(kInstallPpi));
  put32(services + ia32::kServicesReInstallPpi, gate_address(kReInstallPpi));
  put32(services + ia32::kServicesLocatePpi, gate_address(kLocatePpi));
  put32(bytes_at(kGuestServicesPointer, 4, UC_PROT_WRITE), kGuestServices);
  uint8_t *service = bytes_at(kGuestService, ia32::kServiceBytes, UC_PROT_WRITE);
  put32(service + ia32::kServiceContext, kGuestServiceContext);
  put32(service + ia32::kServiceCall, gate_address(kServiceCall));

  uint8_t *stack = fixed[3].host;
  for (uint32_t offset = 0; offset < kStackBytes; offset += 4) {
    put32(stack + offset, kPaint);
  }

  set_reg(UC_X86_REG_SS, kKernelData);
  set_reg(UC_X86_REG_CS, kKernelCode);
  set_reg(UC_X86_REG_DS, kKernelData);
  set_reg(UC_X86_REG_ES, kKernelData);
  check(api.context_alloc(uc, &kernel), "keep a processor context");
  check(api.context_save(uc, kernel), "save the processor context");
  enter_user_mode();

  uc_hook hook;
  check(api.hook_add(uc, &hook, UC_HOOK_INSN, reinterpret_cast<void *>(&on_in), this, 1, 0,
                     UC_X86_INS_IN),
        "hook port input");
  check(api.hook_add(uc, &hook, UC_HOOK_INSN, reinterpret_cast<void *>(&on_out), this, 1, 0,
                     UC_X86_INS_OUT),
        "hook port output");
  check(api.hook_add(uc, &hook, UC_HOOK_INSN, reinterpret_cast<void *>(&on_cpuid), this, 1, 0,
                     UC_X86_INS_CPUID),
        "hook CPUID");
  check(api.hook_add(uc, &hook, UC_HOOK_INTR, reinterpret_cast<void *>(&on_interrupt), this, 1, 0),
        "hook interrupts");
  check(api.hook_add(uc, &hook, UC_HOOK_MEM_INVALID, reinterpret_cast<void *>(&on_invalid), this, 1,
                     0),
        "hook invalid accesses");
  sites = find_code_sites(image.pe());
  for (const CodeSite &site : sites) {
    site_hooks.push_back({this, &site});
  }
  prepare(places[0], kArena);
  fill_address_space();
  find_exception_record();
  check(api.context_alloc(uc, &start), "keep a processor context");
  check(api.context_save(uc, start), "save the processor context");
}

EmulatedProvider::Engine::~Engine() {
  for (uc_context *saved : {context, start, kernel}) {
    if (saved != nullptr) {
      api.context_free(saved);
    }
  }
  if (uc != nullptr) {
    api.close(uc);
  }
  for (const Block &block : fixed) {
    munmap(block.host, block.bytes);
  }
  for (const Place &place : places) {
    if (place.host != nullptr) {
      munmap(place.host, place.bytes);
    }
  }
}

uint8_t *EmulatedProvider::Engine::bytes_at(uint32_t address, uint32_t bytes,
                                            uint32_t perms) const {
  auto within = [&](const Block &block) -> uint8_t * {
    if (address - block.address < block.bytes &&
        uint64_t{address - block.address} + bytes <= block.bytes &&
        (block.perms & perms) == perms) {
      return block.host + (address - block.address);
    }
    return nullptr;
  };
  for (const Block &block : fixed) {
    if (uint8_t *found = within(block)) {
      return found;
    }
  }
  for (const Block &block : copy_pages) {
    if (uint8_t *found = within(block)) {
      return found;
    }
  }
  return nullptr;
}

// Each load puts the copy in the place the previous one does not occupy,
// and pages that one out: two consecutive boots never share an address and
// nothing can reach the previous copy. A place is mapped when it is first
// loaded (a copy's code sites, hooked there, cost every code hook's call
// the time to look at them), and keeps its host memory and its relocated bytes from
// one use to the next; only its writable pages are restored from them (its
// code, which nothing writes, is the same bytes at the same addresses each
// time), so that Unicorn's translations of its code serve every boot there.
// Its code sites are hooked once as well: Unicorn drops the translations a
// code hook reached when the hook is deleted. The hooks of the place not in
// use are harmless, since nothing there is present.
void EmulatedProvider::Engine::load() {
  int index = current == 0 ? 1 : 0;
  Place &next = places[index];
  if (next.host == nullptr) {
    uint32_t base = kArena + static_cast<uint32_t>(index) * places_stride();
    check(api.mem_unmap(uc, base, places_stride()), "unfill the second place");
    prepare(next, base);
    fill(uint64_t{base} + next.bytes, uint64_t{base} + places_stride());
  }
  for (const Block &block : next.pages) {
    if ((block.perms & UC_PROT_WRITE) != 0) {
      std::memcpy(block.host, next.pristine.data() + (block.address - next.address), block.bytes);
    }
  }
  if (current >= 0) {
    set_present(places[current], false);
  }
  set_present(next, true);
  enter_user_mode();
  current = index;
  copy = {next.address, next.bytes, next.host, 0};
  copy_pages = next.pages;
  std::memset(bytes_at(kGuestContext, ia32::kContextBytes, UC_PROT_WRITE), 0, ia32::kContextBytes);
}

uint32_t EmulatedProvider::Engine::places_stride() const {
  return (image.pe().size_of_image() + kPage - 1) / kPage * kPage + kPage;
}

// The page tables that cover both places.
uint32_t EmulatedProvider::Engine::place_tables() const {
  return (2 * places_stride() + kTableSpan - 1) / kTableSpan;
}

// Paging on, with the first 4 MiB and the places' part of the address
// space each through tables of their own: the host's pages and the stack
// are mapped to themselves, writable where the image may write; the
// places are present only while loaded; nothing else is present.
void EmulatedProvider::Engine::enable_paging() {
  auto *directory = reinterpret_cast<uint32_t *>(fixed[5].host);
  directory[0] = (kPageTables + kPage) | kPageEntry | kPageWritable;
  for (uint32_t table = 0; table < place_tables(); table++) {
    directory[kArena / kTableSpan + table] =
        (kPageTables + (2 + table) * kPage) | kPageEntry | kPageWritable;
  }
  auto *low = reinterpret_cast<uint32_t *>(fixed[5].host + kPage);
  for (const Block &block : fixed) {
    if (block.address + block.bytes <= kTableSpan) {
      set_pages(low, 0, block, true);
    }
  }
  uint32_t cr3 = kPageTables;
  check(api.reg_write(uc, UC_X86_REG_CR3, &cr3), "load the page directory");
  uint32_t cr0 = reg(UC_X86_REG_CR0) | kCr0Paging;
  check(api.reg_write(uc, UC_X86_REG_CR0, &cr0), "enable paging");
}

// The entries of `block`'s pages in consecutive tables whose first entry
// maps `first`.
void EmulatedProvider::Engine::set_pages(uint32_t *entries, uint32_t first, const Block &block,
                                         bool present) {
  uint32_t entry = kPageEntry | ((block.perms & UC_PROT_WRITE) != 0 ? kPageWritable : 0);
  for (uint32_t address = block.address; address < block.address + block.bytes; address += kPage) {
    entries[(address - first) / kPage] = present ? address | entry : 0;
  }
}

// Every part of the address space where nothing is mapped, mapped as
// memory that no page table entry makes present: an access there is a page
// fault, which names the instruction, where Unicorn would refuse an
// unmapped address without it. The second place is filled too until its
// first load.
void EmulatedProvider::Engine::fill_address_space() {
  std::vector<std::pair<uint64_t, uint64_t>> used;
  for (const Block &block : fixed) {
    used.emplace_back(block.address, uint64_t{block.address} + block.bytes);
  }
  for (const Block &block : places[0].pages) {
    used.emplace_back(block.address, uint64_t{block.address} + block.bytes);
  }
  uint64_t second = kArena + places_stride();
  used.emplace_back(second, second + places_stride());
  std::sort(used.begin(), used.end());
  uint64_t at = 0;
  for (const auto &[begin, end] : used) {
    fill(at, begin);
    at = std::max(at, end);
  }
  fill(at, kAddressSpace);
  fill(second, second + places_stride());
}

// The filling has no memory behind it; its callbacks would serve nothing,
// but no access can reach them.
void EmulatedProvider::Engine::fill(uint64_t begin, uint64_t end) {
  if (begin < end) {
    check(api.mmio_map(
              uc, begin, end - begin,
              [](uc_engine *, uint64_t, unsigned, void *) -> uint64_t { return 0; }, nullptr,
              [](uc_engine *, uint64_t, unsigned, uint64_t, void *) {}, nullptr),
          "fill the address space");
  }
}

// From ring 0 to the user segments, by an iret after loading the page
// directory again: done once when the engine starts, and after each change
// of the page tables.
void EmulatedProvider::Engine::enter_user_mode() {
  check(api.context_restore(uc, kernel), "restore the processor context");
  uint8_t *stack = fixed[3].host;
  uint32_t frame[] = {kReturnAddress, kUserCode, kCallFlags, kStackTop, kUserData};
  uint32_t frame_at = kStackTop - sizeof frame;
  std::memcpy(stack + (frame_at - kStackBottom), frame, sizeof frame);
  set_reg(UC_X86_REG_ESP, frame_at);
  check(api.emu_start(uc, kUserModeSwitch, kReturnAddress, 0, 0), "enter user mode");
  for (uint32_t offset = frame_at - kStackBottom; offset < kStackBytes; offset += 4) {
    put32(stack + offset, kPaint);
  }
  restore_segments();
  if (reg(UC_X86_REG_CS) != kUserCode || reg(UC_X86_REG_SS) != kUserData) {
    throw std::runtime_error("the emulated engine cannot enter user mode");
  }
}

// The page table entry that maps `address`, 0 where none does.
uint32_t EmulatedProvider::Engine::page_entry(uint32_t address) const {
  const auto *entries = reinterpret_cast<const uint32_t *>(fixed[5].host + kPage);
  if (address < kTableSpan) {
    return entries[address / kPage];
  }
  if (address - kArena < place_tables() * kTableSpan) {
    return entries[kTableSpan / kPage + (address - kArena) / kPage];
  }
  return 0;
}

void EmulatedProvider::Engine::set_present(const Place &place, bool present) {
  auto *tables = reinterpret_cast<uint32_t *>(fixed[5].host + 2 * kPage);
  for (const Block &block : place.pages) {
    set_pages(tables, kArena, block, present);
  }
}

void EmulatedProvider::Engine::prepare(Place &place, uint32_t base) {
  const PeImage &pe = image.pe();
  place.address = base;
  place.bytes = places_stride() - kPage;
  place.host = map_host(place.bytes);
  place.pristine = relocated_layout(pe, base);
  place.pristine.resize(place.bytes);
  std::memcpy(place.host, place.pristine.data(), place.bytes);
  for (SiteHook &site : site_hooks) {
    uc_hook hook;
    check(api.hook_add(uc, &hook, UC_HOOK_CODE, reinterpret_cast<void *>(&on_site), &site,
                       uint64_t{base} + site.site->rva, uint64_t{base} + site.site->rva),
          "hook a code site");
  }
  std::vector<PageAccess> access = page_accesses(pe, kPage);
  for (uint32_t page = 0; page < access.size(); page++) {
    uint32_t perms = UC_PROT_READ | (access[page].writable ? UC_PROT_WRITE : 0) |
                     (access[page].executable ? UC_PROT_EXEC : 0);
    if (!place.pages.empty() && place.pages.back().perms == perms) {
      place.pages.back().bytes += kPage;
    } else {
      place.pages.push_back({base + page * kPage, kPage, place.host + page * kPage, perms});
    }
  }
  for (const Block &block : place.pages) {
    map(block);
  }
}

void EmulatedProvider::Engine::fail(const std::string &text) {
  if (stopped) {
    return;
  }
  stopped = true;
  outcome = Outcome::fault;
  message = text;
  api.emu_stop(uc);
}

void EmulatedProvider::Engine::fault(const char *what, uint32_t at,
                                     std::optional<uint32_t> fault_address, const char *why) {
  std::string text = std::string("the image faulted: ") + what;
  if (in_copy(at)) {
    text += " at image rva " + hex(at - copy.address, 8);
  } else {
    text += " at " + hex(at, 8) + ", outside the image";
  }
  if (fault_address) {
    text += ", fault address " + hex(*fault_address, 8);
  }
  if (why != nullptr) {
    text += std::string(": ") + why;
  }
  if (in_copy(at)) {
    text += "; instruction bytes";
    for (uint32_t i = 0; i < 8 && in_copy(at + i); i++) {
      text += " " + hex(copy.host[at - copy.address + i], 2);
    }
  }
  fail(text);
}

template <typename Body>
bool EmulatedProvider::Engine::served(Body body) {
  Board *board = Board::active();
  if (stopped || board == nullptr) {
    if (!stopped) {
      fail("the image faulted: a trapped access with no active board");
    }
    return false;
  }
  sigjmp_buf point;
  sigjmp_buf *outer = board->abort_point();
  board->set_abort_point(&point);
  if (sigsetjmp(point, 0) == 0) {
    body(*board);
    board->set_abort_point(outer);
    watchdog.progress();
    return true;
  }
  board->set_abort_point(outer);
  stopped = true;
  outcome = Outcome::runaway;
  api.emu_stop(uc);
  return false;
}

uint32_t EmulatedProvider::Engine::on_in(uc_engine *, uint32_t port, int size, void *user) {
  auto &engine = *static_cast<Engine *>(user);
  uint8_t value = 0xFF;
  if (size != 1) {
    engine.fail("the image faulted: a port input of " + std::to_string(size) +
                " bytes: only byte input (in al) is served");
    return value;
  }
  engine.served([&](Board &board) { value = board.in8(static_cast<uint16_t>(port)); });
  return value;
}

void EmulatedProvider::Engine::on_out(uc_engine *, uint32_t port, int size, uint32_t value,
                                      void *user) {
  auto &engine = *static_cast<Engine *>(user);
  if (size != 1) {
    engine.fail("the image faulted: a port output of " + std::to_string(size) +
                " bytes: only byte output (out al) is served");
    return;
  }
  engine.served(
      [&](Board &board) { board.out8(static_cast<uint16_t>(port), static_cast<uint8_t>(value)); });
}

int EmulatedProvider::Engine::on_cpuid(uc_engine *, void *user) {
  auto &engine = *static_cast<Engine *>(user);
  uint32_t out[4] = {};
  uint32_t leaf = engine.reg(UC_X86_REG_EAX);
  if (engine.served([&](Board &board) { board.cpuid(leaf, out); })) {
    engine.set_reg(UC_X86_REG_EAX, out[0]);
    engine.set_reg(UC_X86_REG_EBX, out[1]);
    engine.set_reg(UC_X86_REG_ECX, out[2]);
    engine.set_reg(UC_X86_REG_EDX, out[3]);
  }
  return 1;
}

// An access to an absent page: a move between a register and a window,
// which the board serves as on the native engine, or a fault of the image.
// The registers are read from and written to a saved context, which goes
// back with the record of the exception cleared: written one at a time,
// a new EIP would also make Unicorn leave its execution loop.
void EmulatedProvider::Engine::page_fault() {
  api.context_save(uc, context);
  // EIP, CR2 and the general registers, read at once.
  int ids[2 + std::size(kGeneralRegisters)] = {UC_X86_REG_EIP, UC_X86_REG_CR2};
  std::copy(std::begin(kGeneralRegisters), std::end(kGeneralRegisters), ids + 2);
  uint32_t values[std::size(ids)] = {};
  void *into[std::size(ids)];
  for (std::size_t i = 0; i < std::size(ids); i++) {
    into[i] = &values[i];
  }
  api.context_reg_read_batch(context, ids, into, static_cast<int>(std::size(ids)));
  auto resume_at = [&](uint32_t eip) {
    api.context_reg_write(context, UC_X86_REG_EIP, &eip);
    std::memcpy(reinterpret_cast<uint8_t *>(context) + exception_record, &kNoException,
                sizeof kNoException);
    api.context_restore(uc, context);
  };
  uint32_t eip = values[0];
  uint32_t address = values[1];
  if (probing) {
    probe_faults++;
    if (probe_faults == 1) {
      note_exception_record();
    }
    if (exception_record != 0) {
      resume_at(eip + kProbeLoadBytes);
    }
    return;
  }
  if (stopped) {
    return;
  }
  if (page_entry(address) != 0) {
    fault("a memory fault", eip, address,
          "a write to memory that is not writable (the image's code or read-only data)");
    return;
  }
  if (address - eip < kLongestInstruction) {
    fault("a memory fault", eip, address, "code outside the image's executable sections");
    return;
  }
  Registers registers{};
  std::copy(values + 2, values + std::size(values), registers.begin());
  const uint8_t *code = nullptr;
  uint32_t available = kLongestInstruction;
  while (available > 0 && (code = bytes_at(eip, available, UC_PROT_EXEC)) == nullptr) {
    available--;
  }
  std::optional<TrappedInstruction> insn;
  if (code != nullptr) {
    insn = decode_trapped(code, available, registers);
  }
  if (!insn || (insn->operation != Operation::load && insn->operation != Operation::store)) {
    fault("a memory fault", eip, address, "an instruction the image runner does not emulate");
    return;
  }
  if (insn->address - kWindows >= kWindowsBytes) {
    fault("a memory fault", eip, address, "a memory access outside the two windows");
    return;
  }
  if (insn->operation == Operation::load) {
    uint32_t loaded = 0;
    if (!served([&](Board &board) { loaded = board.load(insn->address, insn->width); })) {
      return;
    }
    set_register_operand(registers, insn->reg, insn->width, loaded);
    unsigned r = insn->width == 1 ? insn->reg % 4 : insn->reg;
    api.context_reg_write(context, kGeneralRegisters[r], &registers[r]);
  } else {
    uint32_t value = register_operand(registers, insn->reg, insn->width);
    if (!served([&](Board &board) { board.store(insn->address, insn->width, value); })) {
      return;
    }
  }
  resume_at(eip + insn->length);
}

// Unicorn's hook takes an exception where the processor would deliver it,
// and the processor's record of it stays: the next page fault would be a
// double fault. The record's place in a context is found once, by taking a
// page fault; it is the one word that goes from no exception to a page
// fault. Nothing else is known to clear it, and a Unicorn where it cannot
// be found (or a second page fault is no page fault) cannot run the image.
void EmulatedProvider::Engine::find_exception_record() {
  check(api.context_alloc(uc, &context), "keep a processor context");
  check(api.context_save(uc, context), "save the processor context");
  const auto *saved = reinterpret_cast<const uint8_t *>(context);
  unexcepted.assign(saved, saved + api.context_size(uc));
  probing = true;
  returned = false;
  set_reg(UC_X86_REG_ESP, kStackTop);
  uc_err error = api.emu_start(uc, kProbe, kNoStop, 0, 0);
  probing = false;
  unexcepted.clear();
  if (error != UC_ERR_OK || !returned || stopped || probe_faults != 2 || exception_record == 0) {
    throw std::runtime_error(
        "the emulated engine cannot serve page faults on this Unicorn: it keeps no record of the "
        "exception in flight that the engine can clear");
  }
  clear_exception();
}

void EmulatedProvider::Engine::note_exception_record() {
  const auto *saved = reinterpret_cast<const uint8_t *>(context);
  std::size_t found = 0;
  unsigned candidates = 0;
  for (std::size_t at = 0; at + sizeof(int32_t) <= unexcepted.size(); at += sizeof(int32_t)) {
    int32_t before;
    int32_t after;
    std::memcpy(&before, unexcepted.data() + at, sizeof before);
    std::memcpy(&after, saved + at, sizeof after);
    if (before == kNoException && after == kPageFault) {
      found = at;
      candidates++;
    }
  }
  if (candidates == 1) {
    exception_record = found;
  }
}

void EmulatedProvider::Engine::clear_exception() {
  api.context_save(uc, context);
  std::memcpy(reinterpret_cast<uint8_t *>(context) + exception_record, &kNoException,
              sizeof kNoException);
  api.context_restore(uc, context);
}

void EmulatedProvider::Engine::on_site(uc_engine *, uint64_t address, uint32_t, void *user) {
  auto &hook = *static_cast<SiteHook *>(user);
  Engine &engine = *hook.engine;
  const CodeSite *site = hook.site;
  auto eip = static_cast<uint32_t>(address);
  if (engine.stopped || eip - engine.copy.address != site->rva) {
    return;
  }
  if (site->kind == CodeSite::Kind::refused) {
    engine.fault(site->what, eip, std::nullopt, site->why);
    engine.set_reg(UC_X86_REG_EIP, kReturnAddress);
    return;
  }
  uint64_t tsc = 0;
  if (!engine.served([&](Board &board) { tsc = board.rdtsc(); })) {
    engine.set_reg(UC_X86_REG_EIP, kReturnAddress);
    return;
  }
  // EIP last: a new EIP makes Unicorn leave the translated block.
  int ids[] = {UC_X86_REG_EAX, UC_X86_REG_EDX, UC_X86_REG_EIP};
  uint32_t values[] = {static_cast<uint32_t>(tsc), static_cast<uint32_t>(tsc >> 32), eip + 2};
  void *const from[] = {&values[0], &values[1], &values[2]};
  engine.api.reg_write_batch(engine.uc, ids, from, static_cast<int>(std::size(ids)));
}

void EmulatedProvider::Engine::on_interrupt(uc_engine *uc, uint32_t number, void *user) {
  auto &engine = *static_cast<Engine *>(user);
  uint32_t eip = engine.reg(UC_X86_REG_EIP);
  if (number == kGateInterrupt && eip == kReturned) {
    engine.returned = true;
    engine.api.emu_stop(uc);
    return;
  }
  if (number == kPageFault) {
    engine.page_fault();
    return;
  }
  if (engine.stopped) {
    return;
  }
  uint32_t from = eip - sizeof kGateCode + 1;
  if (number == kGateInterrupt && from >= kGatePage && from < gate_address(kGates) &&
      (from - kGatePage) % kGateBytes == 0) {
    engine.gate((from - kGatePage) / kGateBytes);
    return;
  }
  // What the processor reports: a fault names its instruction, a trap or
  // software interrupt the one after it.
  switch (number) {
    case 0:
      engine.fault("a divide error", eip, std::nullopt, nullptr);
      return;
    case 1:
      engine.fault("a single-step trap (trap flag)", eip, std::nullopt, nullptr);
      return;
    case 3:
      engine.fault("a breakpoint (int3)", eip - 1, std::nullopt, nullptr);
      return;
    case 4:
      engine.fault("an overflow trap (into)", eip - 1, std::nullopt, nullptr);
      return;
    case 6:
      engine.fault("an invalid instruction", eip, std::nullopt, nullptr);
      return;
    case 0x80:
      engine.fault("a system call", eip - 2, std::nullopt, "stopped before it reached the system");
      return;
    default:
      break;
  }
  if (number >= 0x20) {
    engine.fault("a memory fault", eip - 2, std::nullopt,
                 "a software interrupt, which the host does not serve");
    return;
  }
  engine.fault("a memory fault", eip, std::nullopt,
               ("a processor exception " + std::to_string(number) +
                " (a privileged instruction, a segment the image may not load or use, or a far "
                "transfer)")
                   .c_str());
}

bool EmulatedProvider::Engine::on_invalid(uc_engine *, uc_mem_type type, uint64_t address, int,
                                          int64_t, void *user) {
  auto &engine = *static_cast<Engine *>(user);
  auto at = static_cast<uint32_t>(address);
  if ((type == UC_MEM_READ_PROT || type == UC_MEM_WRITE_PROT) &&
      at - kStackBottom < kDeepStackBytes) {
    if (type == UC_MEM_WRITE_PROT) {
      engine.deepest_store = std::min(engine.deepest_store, at);
    }
    return true;
  }
  uint32_t eip = engine.reg(UC_X86_REG_EIP);
  const char *why = "a memory access outside the two windows";
  if (type == UC_MEM_WRITE_PROT) {
    why = "a write to memory that is not writable (the image's code or read-only data)";
  } else if (type == UC_MEM_FETCH_PROT || type == UC_MEM_FETCH_UNMAPPED) {
    why = "code outside the image's executable sections";
  }
  engine.fault("a memory fault", eip, static_cast<uint32_t>(address), why);
  return false;
}

std::string EmulatedProvider::Engine::left_state() const {
  const struct {
    const char *name;
    int id;
    uint32_t host;
  } registers[] = {{"%ds", UC_X86_REG_DS, kUserData},
                   {"%es", UC_X86_REG_ES, kUserData},
                   {"%fs", UC_X86_REG_FS, kUserFs},
                   {"%gs", UC_X86_REG_GS, kUserGs},
                   {"%ss", UC_X86_REG_SS, kUserData}};
  for (const auto &r : registers) {
    uint32_t seen = reg(r.id) & 0xFFFF;
    if (seen != r.host) {
      return std::string(r.name) + " " + hex(seen, 4) + ", the host's " + hex(r.host, 4);
    }
  }
  if ((reg(UC_X86_REG_EFLAGS) & kAlignmentCheck) != 0) {
    return "the alignment check flag (AC) set";
  }
  return "";
}

void EmulatedProvider::Engine::restore_segments() {
  set_reg(UC_X86_REG_DS, kUserData);
  set_reg(UC_X86_REG_ES, kUserData);
  set_reg(UC_X86_REG_FS, kUserFs);
  set_reg(UC_X86_REG_GS, kUserGs);
  set_reg(UC_X86_REG_SS, kUserData);
}

void EmulatedProvider::Engine::gate(uint32_t which) {
  if (std::string left = left_state(); !left.empty()) {
    fail("the image faulted: it called the host with " + left);
    return;
  }
  watchdog.progress();
  uint32_t esp = reg(UC_X86_REG_ESP);
  uint32_t arguments[5] = {};
  for (uint32_t i = 0; i < 5; i++) {
    const uint8_t *word = bytes_at(esp + 4 + 4 * i, 4, UC_PROT_READ);
    arguments[i] = word != nullptr ? get32(word) : 0;
  }
  auto readable = [&](uint32_t address, uint32_t bytes) -> const uint8_t * {
    const uint8_t *found = bytes_at(address, bytes, UC_PROT_READ);
    if (found == nullptr) {
      fault("a memory fault", reg(UC_X86_REG_EIP), address,
            "the image gave the host an address outside its memory");
    }
    return found;
  };
  auto writable = [&](uint32_t address) -> uint8_t * {
    uint8_t *found = bytes_at(address, 4, UC_PROT_WRITE);
    if (found == nullptr) {
      fault("a memory fault", reg(UC_X86_REG_EIP), address,
            "the image gave the host an address outside its memory");
    }
    return found;
  };
  HostEntries entries = SubstituteHost::own_entries();
  EFI_STATUS status = EFI_SUCCESS;
  switch (which) {
    case kLocatePpi: {
      const uint8_t *guid = readable(arguments[1], sizeof(EFI_GUID));
      if (guid == nullptr) {
        return;
      }
      EFI_GUID wanted;
      std::memcpy(&wanted, guid, sizeof wanted);
      void *ppi = nullptr;
      EFI_PEI_PPI_DESCRIPTOR *descriptor = nullptr;
      status = entries.locate_ppi(host->pei_services(), &wanted, arguments[2], &descriptor, &ppi);
      if (ppi != nullptr) {
        uint8_t *out = writable(arguments[4]);
        if (out == nullptr) {
          return;
        }
        put32(out, to_guest(ppi));
      }
      break;
    }
    case kInstallPpi: {
      const uint8_t *list = readable(arguments[1], ia32::kDescriptorBytes);
      if (list == nullptr) {
        return;
      }
      const uint8_t *guid = readable(get32(list + ia32::kDescriptorGuid), sizeof(EFI_GUID));
      if (guid == nullptr) {
        return;
      }
      EFI_GUID installed;
      std::memcpy(&installed, guid, sizeof installed);
      EFI_PEI_PPI_DESCRIPTOR descriptor{};
      descriptor.Flags = get32(list + ia32::kDescriptorFlags);
      descriptor.Guid = &installed;
      descriptor.Ppi = const_cast<void *>(to_host(get32(list + ia32::kDescriptorPpi)));
      status = entries.install_ppi(host->pei_services(), &descriptor);
      break;
    }
    case kHostQuery: {
      HWM_HOST_SERVICE *service = nullptr;
      status = entries.host_query(&host->context(), &service, arguments[2]);
      if (service != nullptr) {
        uint8_t *out = writable(arguments[1]);
        if (out == nullptr) {
          return;
        }
        put32(out, kGuestService);
      }
      break;
    }
    case kServiceCall: {
      const uint8_t *bytes = readable(arguments[1], sizeof(HWM_ANNOUNCE_RECORD));
      if (bytes == nullptr) {
        return;
      }
      HWM_ANNOUNCE_RECORD record;
      std::memcpy(&record, bytes, sizeof record);
      status = entries.service_call(const_cast<void *>(to_host(arguments[0])), &record);
      break;
    }
    default:
      status = EFI_UNSUPPORTED;
      break;
  }
  set_reg(UC_X86_REG_EAX, to_ia32_status(status));
  set_reg(UC_X86_REG_EFLAGS, kCallFlags);
}

uint32_t EmulatedProvider::Engine::to_guest(const void *pointer) const {
  // The host's own records lie above 4 GiB; below is an address the image
  // put into the host's records (or none), which goes back unchanged.
  auto value = reinterpret_cast<uintptr_t>(pointer);
  if (value <= UINT32_MAX) {
    return static_cast<uint32_t>(value);
  }
  if (pointer == &host->context()) {
    return kGuestContext;
  }
  if (pointer == host->aux_ppi()) {
    return kGuestAuxPpi;
  }
  if (pointer == host->pei_services()) {
    return kGuestServicesPointer;
  }
  if (pointer == host->service_context()) {
    return kGuestServiceContext;
  }
  if (pointer == reinterpret_cast<const void *>(SubstituteHost::own_entries().host_query)) {
    return gate_address(kHostQuery);
  }
  return kForeign;
}

const void *EmulatedProvider::Engine::to_host(uint32_t address) const {
  switch (address) {
    case 0:
      return nullptr;
    case kGuestContext:
      return &host->context();
    case kGuestAuxPpi:
      return host->aux_ppi();
    case kGuestServicesPointer:
      return host->pei_services();
    case kGuestServiceContext:
      return host->service_context();
    case gate_address(kHostQuery):
      return reinterpret_cast<const void *>(SubstituteHost::own_entries().host_query);
    default:
      return reinterpret_cast<const void *>(uintptr_t{address});
  }
}

// The host's context and the image's IA32 copy of it: the fields that the
// provider and the host both use, each way around every call.
void EmulatedProvider::Engine::sync_to_guest() {
  const HWM_HOST_CONTEXT &from = host->context();
  uint8_t *to = fixed[2].host + (kGuestContext - kHostData);
  put32(to + ia32::kContextHostQuery, to_guest(reinterpret_cast<const void *>(from.HostQuery)));
  put32(to + ia32::kContextPeiServices, to_guest(from.PeiServices));
  for (unsigned slot = 0; slot < HWM_HOOK_SLOTS; slot++) {
    put32(to + ia32::kContextHooks + slot * ia32::kPointerBytes,
          to_guest(reinterpret_cast<const void *>(from.Hooks[slot])));
  }
  put32(to + ia32::kContextProviderFlags, from.ProviderFlags);
  put32(to + ia32::kContextDeviceFlags, from.DeviceFlags);
  put32(to + ia32::kContextVariantKey, from.VariantKey);
  for (unsigned slot = 0; slot <= HWM_LOOKUP_CACHE_SLOTS; slot++) {
    const HWM_LOOKUP_SLOT &lookup =
        slot < HWM_LOOKUP_CACHE_SLOTS ? from.LookupCache[slot] : from.Current;
    SlotCopy &copy = slot_copies[slot];
    if (!copy.valid || !same_slot(copy.host, lookup)) {
      uint8_t *at = copy.guest.data();
      put32(at + ia32::kSlotMarker, lookup.Marker);
      put32(at + ia32::kSlotSensorId, static_cast<uint32_t>(lookup.SensorId));
      put32(at + ia32::kSlotEntry, to_guest(lookup.Entry));
      put32(at + ia32::kSlotDetector, to_guest(lookup.Detector));
      put32(at + ia32::kSlotVariantList, to_guest(lookup.VariantList));
      put32(at + ia32::kSlotVariant, to_guest(lookup.Variant));
      copy.host = lookup;
      copy.valid = true;
    }
    std::memcpy(to + ia32::kContextLookupCache + slot * ia32::kSlotBytes, copy.guest.data(),
                ia32::kSlotBytes);
  }
  std::memcpy(to + ia32::kContextValue, &from.Value, sizeof from.Value);
  put32(to + ia32::kContextScale, from.Scale);
  put32(to + ia32::kContextAuxPpi, to_guest(from.AuxPpi));
}

void EmulatedProvider::Engine::sync_from_guest() {
  HWM_HOST_CONTEXT &to = host->context();
  const uint8_t *from = fixed[2].host + (kGuestContext - kHostData);
  auto pointer = [&](uint32_t offset) { return to_host(get32(from + offset)); };
  to.HostQuery =
      reinterpret_cast<HWM_HOST_QUERY>(const_cast<void *>(pointer(ia32::kContextHostQuery)));
  to.PeiServices = static_cast<const EFI_PEI_SERVICES **>(
      const_cast<void *>(pointer(ia32::kContextPeiServices)));
  for (unsigned slot = 0; slot < HWM_HOOK_SLOTS; slot++) {
    to.Hooks[slot] = reinterpret_cast<HWM_HOOK>(
        const_cast<void *>(pointer(ia32::kContextHooks + slot * ia32::kPointerBytes)));
  }
  to.ProviderFlags = get32(from + ia32::kContextProviderFlags);
  to.DeviceFlags = get32(from + ia32::kContextDeviceFlags);
  to.VariantKey = get32(from + ia32::kContextVariantKey);
  for (unsigned slot = 0; slot <= HWM_LOOKUP_CACHE_SLOTS; slot++) {
    HWM_LOOKUP_SLOT &lookup = slot < HWM_LOOKUP_CACHE_SLOTS ? to.LookupCache[slot] : to.Current;
    uint32_t at = ia32::kContextLookupCache + slot * ia32::kSlotBytes;
    SlotCopy &copy = slot_copies[slot];
    if (!copy.valid || !same_guest_slot(copy.guest.data(), from + at)) {
      HWM_LOOKUP_SLOT &read = copy.host;
      read.Marker = get32(from + at + ia32::kSlotMarker);
      read.SensorId = static_cast<int32_t>(get32(from + at + ia32::kSlotSensorId));
      read.Entry = static_cast<const HWM_SENSOR_ENTRY *>(pointer(at + ia32::kSlotEntry));
      read.Detector = static_cast<const HWM_SENSOR_DETECTOR *>(pointer(at + ia32::kSlotDetector));
      read.VariantList =
          static_cast<const HWM_SENSOR_VARIANT *const *>(pointer(at + ia32::kSlotVariantList));
      read.Variant = static_cast<const HWM_SENSOR_VARIANT *>(pointer(at + ia32::kSlotVariant));
      std::memcpy(copy.guest.data(), from + at, ia32::kSlotBytes);
      copy.valid = true;
    }
    lookup = copy.host;
  }
  std::memcpy(&to.Value, from + ia32::kContextValue, sizeof to.Value);
  to.Scale = get32(from + ia32::kContextScale);
  to.AuxPpi = const_cast<void *>(pointer(ia32::kContextAuxPpi));
}

// The stack is all paint before each call. Afterwards the lowest word that
// is no paint is how deep the call went; only that much is painted again.
void EmulatedProvider::Engine::finish_stack() {
  uint8_t *stack = fixed[3].host;
  uint32_t from = deepest_store < kStackTop - kScannedStackBytes ? kStackBottom
                                                                 : kStackTop - kScannedStackBytes;
  // A line of 64 bytes at a time, then eight bytes at a time, up to the
  // first pair with a word that is no paint.
  uint32_t lowest = from;
  constexpr uint64_t kPaintPair = uint64_t{kPaint} << 32 | kPaint;
  constexpr uint32_t kLine = 64;
  static_assert((kStackBytes - kScannedStackBytes) % kLine == 0);
  while (lowest + kLine <= kStackTop) {
    uint64_t other = 0;
    for (uint32_t offset = 0; offset < kLine; offset += sizeof other) {
      uint64_t pair;
      std::memcpy(&pair, stack + (lowest - kStackBottom) + offset, sizeof pair);
      other |= pair ^ kPaintPair;
    }
    if (other != 0) {
      break;
    }
    lowest += kLine;
  }
  while (lowest < kStackTop) {
    uint64_t pair;
    std::memcpy(&pair, stack + (lowest - kStackBottom), sizeof pair);
    if (pair != kPaintPair) {
      break;
    }
    lowest += sizeof pair;
  }
  if (lowest < kStackTop && get32(stack + (lowest - kStackBottom)) == kPaint) {
    lowest += 4;
  }
  last_use = kStackTop - lowest;
  for (uint32_t address = lowest; address < kStackTop; address += 4) {
    put32(stack + (address - kStackBottom), kPaint);
  }
}

uint32_t EmulatedProvider::Engine::run(uint32_t function, uint32_t argument0, uint32_t argument1) {
  Board *board = Board::active();
  if (board == nullptr) {
    throw std::logic_error("the image runs only with an active board");
  }
  sync_to_guest();
  uint8_t *stack = fixed[3].host;
  put32(stack + kStackBytes - 12, kReturnAddress);
  put32(stack + kStackBytes - 8, argument0);
  put32(stack + kStackBytes - 4, argument1);
  stopped = false;
  outcome = Outcome::returned;
  deepest_store = kStackTop;
  watchdog.begin_call();
  returned = false;
  api.context_restore(uc, start);
  set_reg(UC_X86_REG_ESP, kStackTop - 12);
  set_reg(UC_X86_REG_EFLAGS, kCallFlags);
  uc_err error = api.emu_start(uc, function, kNoStop, 0, 0);
  Watchdog::Reason reason = watchdog.end_call();
  uint32_t eip = reg(UC_X86_REG_EIP);
  uint32_t result = reg(UC_X86_REG_EAX);
  sync_from_guest();
  finish_stack();
  std::string left = left_state();
  if (!left.empty()) {
    restore_segments();
  }
  if (outcome == Outcome::runaway) {
    if (sigjmp_buf *outer = board->abort_point()) {
      siglongjmp(*outer, 1);
    }
    throw RunawayWait(board->stop_reason());
  }
  if (outcome == Outcome::fault) {
    throw ImageFault(message);
  }
  if (reason == Watchdog::Reason::processor_time) {
    throw RunawayWait("the image used up the processor time of its command (" +
                      std::to_string(Watchdog::processor_seconds().value_or(0)) + " s)");
  }
  if (reason == Watchdog::Reason::no_access) {
    throw RunawayWait(
        "the image made no trapped access in " + std::to_string(Watchdog::kWatchdogSeconds) +
        " s of processor time (stopped at image rva " + hex(eip - copy.address, 8) + ")");
  }
  if (error == UC_ERR_INSN_INVALID) {
    fault("an invalid instruction", eip, std::nullopt, nullptr);
    throw ImageFault(message);
  }
  if (error != UC_ERR_OK || !returned || eip != kReturned) {
    fault("a fault of the emulated processor", eip, std::nullopt,
          error != UC_ERR_OK ? api.strerror(error) : "it stopped before the call returned");
    throw ImageFault(message);
  }
  if (!left.empty()) {
    throw ImageFault("the image faulted: it returned with " + left);
  }
  return result;
}

EmulatedProvider::EmulatedProvider(std::shared_ptr<const FirmwareImage> image)
    : image_(std::move(image)), engine_(std::make_unique<Engine>(*image_)) {}

EmulatedProvider::~EmulatedProvider() = default;

// The translation of the host's records (to_guest) tells them from the
// image's addresses by their place above 4 GiB, as in a position-independent
// 64-bit program.
void EmulatedProvider::attach(SubstituteHost &host) {
  for (const void *record :
       {static_cast<const void *>(&host.context()), host.aux_ppi(),
        static_cast<const void *>(host.pei_services()), host.service_context(),
        reinterpret_cast<const void *>(SubstituteHost::own_entries().host_query)}) {
    if (reinterpret_cast<uintptr_t>(record) <= UINT32_MAX) {
      throw std::logic_error("the emulated engine needs the host's records above 4 GiB");
    }
  }
  engine_->host = &host;
}

void EmulatedProvider::load() { engine_->load(); }

EFI_STATUS EmulatedProvider::enter(EFI_PEI_FILE_HANDLE file_handle,
                                   const EFI_PEI_SERVICES **pei_services) {
  uint32_t entry = engine_->copy.address + image_->pe().entry_rva();
  return to_native_status(
      engine_->run(entry, engine_->to_guest(file_handle), engine_->to_guest(pei_services)));
}

EFI_STATUS EmulatedProvider::call(HWM_HOOK hook, HWM_HOST_CONTEXT *context,
                                  HWM_SENSOR_REQUEST *request) {
  Engine &engine = *engine_;
  uint32_t function = engine.to_guest(reinterpret_cast<const void *>(hook));
  if (!engine.in_copy(function)) {
    throw std::logic_error("hook " + hex(function, 8) + " lies outside the loaded image");
  }
  uint8_t *guest_request = engine.bytes_at(kGuestRequest, ia32::kRequestBytes, UC_PROT_WRITE);
  if (request != nullptr) {
    std::memcpy(guest_request, request, ia32::kRequestBytes);
  }
  uint32_t status =
      engine.run(function, engine.to_guest(context), request != nullptr ? kGuestRequest : 0);
  if (request != nullptr) {
    std::memcpy(request, guest_request, ia32::kRequestBytes);
  }
  return to_native_status(status);
}

std::string EmulatedProvider::hook_name(HWM_HOOK hook) const {
  uint32_t function = engine_->to_guest(reinterpret_cast<const void *>(hook));
  uint32_t base = engine_->copy.address;
  const FirmwareImage::Symbols &symbols = image_->symbols();
  if (function == base + symbols.unsupported_hook) {
    return "HwmUnsupportedHook";
  }
  if (function == base + symbols.init_hook) {
    return "HwmInitHook";
  }
  if (function == base + symbols.read_hook) {
    return "HwmReadHook";
  }
  if (function == base + symbols.write_hook) {
    return "HwmWriteHook";
  }
  return "other";
}

std::optional<unsigned> EmulatedProvider::entry_position(const HWM_SENSOR_ENTRY *entry) const {
  uint32_t wanted = engine_->to_guest(entry);
  const uint8_t *index = engine_->copy.host + image_->symbols().catalogue_index;
  for (unsigned position = 0; position < HWM_CATALOGUE_SIZE; position++) {
    if (get32(index + position * ia32::kIndexBytes + ia32::kIndexEntry) == wanted) {
      return position;
    }
  }
  return std::nullopt;
}

// Unicorn ends the process when it cannot reserve its translation buffer,
// so the address-space limit is checked before it starts.
void EmulatedProvider::check_available() {
  UnicornLibrary::get();
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur < kUnicornAddressSpace) {
    throw ImageError("the emulated engine needs " + std::to_string(kUnicornAddressSpace >> 20) +
                     " MiB of address space for Unicorn, and the address-space limit (ulimit -v) "
                     "is " +
                     std::to_string(limit.rlim_cur >> 20) + " MiB");
  }
}

uint32_t EmulatedProvider::load_address() const { return engine_->copy.address; }

uint32_t EmulatedProvider::last_stack_use() const { return engine_->last_use; }

void EmulatedProvider::plan_steps(std::size_t steps) {
  uint64_t seconds = kStartSeconds + uint64_t{steps} * kStepSeconds;
  if (const char *text = std::getenv("HWMSIM_IMAGE_CPU_SECONDS")) {
    char *end = nullptr;
    errno = 0;
    unsigned long long lower = std::strtoull(text, &end, 10);
    if (*text < '0' || *text > '9' || *end != '\0' || errno != 0 || lower == 0) {
      throw ImageError(std::string("HWMSIM_IMAGE_CPU_SECONDS is ") + text +
                       ": it must be a whole number of seconds from 1 up");
    }
    seconds = std::min<uint64_t>(seconds, lower);
  }
  Watchdog::set_processor_seconds(seconds);
}

}  // namespace hwmsim
