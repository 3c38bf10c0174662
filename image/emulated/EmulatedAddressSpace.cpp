// The emulated engine's address space: its fixed blocks (the gates, the
// descriptor table, the host's records, the stack, the windows, the page
// tables), the two places a copy is loaded in, the page tables over them, the
// filling of the rest, and the switch to user mode.
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "EmulatedEngine.h"
#include "ImageLayout.h"

namespace hwmsim {

namespace {

constexpr uint32_t kPage = 0x1000;
constexpr uint8_t kHlt = 0xF4;
// The return gate: its interrupt, then hlt, where a call has returned.
constexpr uint8_t kReturnCode[] = {0xCD, kGateInterrupt, kHlt};
// The probe's instructions (find_exception_record).
constexpr uint8_t kLoadEax = 0xA1;
constexpr uint8_t kJump = 0xE9;
constexpr uint32_t kJumpBytes = 5;
// What switches the processor to user mode once, when the engine starts.
constexpr uint32_t kUserModeSwitch = kGatePage + 0x400;
// mov eax, cr3; mov cr3, eax (which drops the processor's translations of
// linear addresses: Unicorn's own register writes do not); iret.
constexpr uint8_t kUserModeCode[] = {0x0F, 0x20, 0xD8, 0x0F, 0x22, 0xD8, 0xCF};
constexpr uint32_t kGdt = 0x00002000;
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
static_assert(kStackTop <= kTableSpan);
// Where copies of the image are placed: two places, one after the other.
constexpr uint32_t kArena = 0x01000000;
static_assert(kArena % kTableSpan == 0);
// The largest image the engine maps: the guest's memory is this, the
// windows, the stack and the host's pages, and nothing else.
constexpr uint32_t kLargestImage = 64u << 20;
// The tables of the largest image's two places fit below the stack's guard page.
static_assert(kPageTables +
                  (2 + (2 * (kLargestImage + 2 * kPage) + kTableSpan - 1) / kTableSpan) * kPage <=
              kStackBottom - kPage);
// The image's address space, all 4 GiB of it.
constexpr uint64_t kAddressSpace = uint64_t{1} << 32;
// A ring-0 code and stack segment that only the switch to user mode uses.
constexpr uint32_t kKernelCode = 0x08;
constexpr uint32_t kKernelData = 0x10;
constexpr unsigned kGdtEntries = 16;

// A flat 4 GiB descriptor with the accessed bit already set (so that the
// processor never writes the read-only table).
constexpr uint64_t flat_descriptor(unsigned type, unsigned privilege) {
  return 0xFFFFull | 0xFull << 48 | uint64_t{0x90u | privilege << 5 | type} << 40 | 0xCull << 52;
}
constexpr unsigned kCodeType = 0xB;
constexpr unsigned kDataType = 0x3;

uint8_t *map_host(uint32_t bytes) {
  void *memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) {
    throw std::system_error(errno, std::generic_category(), "cannot map the emulated memory");
  }
  return static_cast<uint8_t *>(memory);
}

}  // namespace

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

}  // namespace hwmsim
