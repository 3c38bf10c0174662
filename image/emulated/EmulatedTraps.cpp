// The emulated engine's traps: the hooks of port I/O, CPUID, the code sites,
// interrupts and invalid accesses, the page faults served as window accesses,
// the processor's record of the exception in flight, the refusals that end a
// call as a fault of the image, and the host's gates.
#include <setjmp.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include "Board.h"
#include "EmulatedEngine.h"
#include "Format.h"
#include "Instruction.h"

namespace hwmsim {

namespace {

// The vector is also the value that note_exception_record looks for in a saved context once the
// first probe fault has been taken.
constexpr uint8_t kPageFault = 14;
// The processor's record of the exception in flight before any: none.
constexpr int32_t kNoException = -1;
// Bit 18 of EFLAGS, 1 << 18.
constexpr uint32_t kAlignmentCheck = 0x40000;
// The architectural limit for one IA32 instruction. page_fault uses it both as the number of bytes
// to decode and as the reach within which a fault address counts as part of an instruction fetch.
constexpr unsigned kLongestInstruction = 15;
// The general registers in their encoding order.
constexpr int kGeneralRegisters[] = {UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX,
                                     UC_X86_REG_EBX, UC_X86_REG_ESP, UC_X86_REG_EBP,
                                     UC_X86_REG_ESI, UC_X86_REG_EDI};
// page_fault copies these registers into a Registers value by position and writes one back by the
// same index, so both must have the same length and order.
static_assert(std::size(kGeneralRegisters) == std::tuple_size_v<Registers>);

}  // namespace

// The first failure wins: once stopped is set, later calls leave outcome and message as they are.
// Stopping the emulator does not unwind the running hook, so a caller still has to return by
// itself, and the other hooks test stopped before they act.
void EmulatedProvider::Engine::fail(const std::string &text) {
  if (stopped) {
    return;
  }
  stopped = true;
  outcome = Outcome::fault;
  message = text;
  api.emu_stop(uc);
}

// Builds the message from the instruction address at, given as an offset into the image when it
// lies in the current copy and as a plain address otherwise. With the copy at 0x10000 and at =
// 0x10234 the text says rva 00000234. fault_address and why are optional parts.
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
    // Up to eight bytes, ending early at the end of the copy so that copy.host is not read past
    // its last byte.
    for (uint32_t i = 0; i < 8 && in_copy(at + i); i++) {
      text += " " + hex(copy.host[at - copy.address + i], 2);
    }
  }
  fail(text);
}

// Runs body on the active board and returns true only if it ran to its end. The board can leave
// body by jumping to the abort point installed here, which ends the call as a runaway. On false
// the emulator is already stopped, and the caller must not use what body was to deliver.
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
  // The previous abort point is put back on both ways out, because point lives in this frame and
  // must not stay registered after the return. outer is not changed after sigsetjmp, so its value
  // is still good after a jump.
  sigjmp_buf *outer = board->abort_point();
  board->set_abort_point(&point);
  if (sigsetjmp(point, 0) == 0) {
    body(*board);
    board->set_abort_point(outer);
    watchdog.progress();
    // Progress is reported only for an access that was completed, not for one that ended in a
    // jump.
    return true;
  }
  board->set_abort_point(outer);
  // Set here directly rather than through fail, because the outcome is a runaway and not a fault
  // of the image.
  stopped = true;
  outcome = Outcome::runaway;
  api.emu_stop(uc);
  return false;
}

uint32_t EmulatedProvider::Engine::on_in(uc_engine *, uint32_t port, int size, void *user) {
  auto &engine = *static_cast<Engine *>(user);
  // What the image's register gets when the input is refused or the board does not complete it.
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
  // The board fills out in the order EAX, EBX, ECX, EDX. The registers stay untouched when the
  // call was not served.
  if (engine.served([&](Board &board) { board.cpuid(leaf, out); })) {
    engine.set_reg(UC_X86_REG_EAX, out[0]);
    engine.set_reg(UC_X86_REG_EBX, out[1]);
    engine.set_reg(UC_X86_REG_ECX, out[2]);
    engine.set_reg(UC_X86_REG_EDX, out[3]);
  }
  // A nonzero result tells Unicorn to skip its own CPUID, which would otherwise overwrite these
  // registers.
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
  // Slots 0 and 1 hold EIP and CR2, so the general registers start at slot 2 in encoding order.
  std::copy(std::begin(kGeneralRegisters), std::end(kGeneralRegisters), ids + 2);
  uint32_t values[std::size(ids)] = {};
  void *into[std::size(ids)];
  for (std::size_t i = 0; i < std::size(ids); i++) {
    into[i] = &values[i];
  }
  api.context_reg_read_batch(context, ids, into, static_cast<int>(std::size(ids)));
  auto resume_at = [&](uint32_t eip) {
    api.context_reg_write(context, UC_X86_REG_EIP, &eip);
    restore_without_exception();
  };
  uint32_t eip = values[0];
  uint32_t address = values[1];
  // During find_exception_record's probe the first fault locates the record and steps over the
  // probing load. The second arrives as a page fault only if clearing the record worked. If the
  // record was not found, nothing is resumed and the probe's checks fail.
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
  // The page is present, so the fault comes from its protection and not from its absence.
  if (page_entry(address) != 0) {
    fault("a memory fault", eip, address,
          "a write to memory that is not writable (the image's code or read-only data)");
    return;
  }
  // A fault at or just after EIP means the fetch itself failed. An instruction at 0x1FFE that runs
  // into an absent page at 0x2000 gives 2, which is below 15. An address below EIP wraps to a
  // large number and does not match.
  if (address - eip < kLongestInstruction) {
    fault("a memory fault", eip, address, "code outside the image's executable sections");
    return;
  }
  Registers registers{};
  std::copy(values + 2, values + std::size(values), registers.begin());
  const uint8_t *code = nullptr;
  uint32_t available = kLongestInstruction;
  // Near the end of executable memory fewer than 15 bytes may be readable, so the length shrinks
  // until the bytes fit. code stays null if not even one byte can be read.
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
  // The unsigned subtraction tests both ends at once: an address below kWindows wraps around and
  // fails the comparison too.
  if (insn->address - kWindows >= kWindowsBytes) {
    fault("a memory fault", eip, address, "a memory access outside the two windows");
    return;
  }
  if (insn->operation == Operation::load) {
    uint32_t loaded = 0;
    // On failure the context is not restored, so neither the loaded register nor EIP changes.
    if (!served([&](Board &board) { loaded = board.load(insn->address, insn->width); })) {
      return;
    }
    set_register_operand(registers, insn->reg, insn->width, loaded);
    // Byte registers 4 to 7 are the high bytes of the first four registers. Encoding 5 is CH,
    // which lives in ECX, so 5 % 4 = 1 selects the register to write back.
    unsigned r = insn->width == 1 ? insn->reg % 4 : insn->reg;
    api.context_reg_write(context, kGeneralRegisters[r], &registers[r]);
  } else {
    uint32_t value = register_operand(registers, insn->reg, insn->width);
    if (!served([&](Board &board) { board.store(insn->address, insn->width, value); })) {
      return;
    }
  }
  // The access has been carried out by the board, so execution goes on after the instruction.
  // Resuming at eip would fault and repeat the access.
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
  // The bytes of the context before any exception, which note_exception_record compares with those
  // saved at the first probe fault.
  unexcepted.assign(saved, saved + api.context_size(uc));
  probing = true;
  returned = false;
  set_reg(UC_X86_REG_ESP, kStackTop);
  uc_err error = api.emu_start(uc, kProbe, kNoStop, 0, 0);
  probing = false;
  unexcepted.clear();
  // Success needs all of these together: a normal end through the return gate, exactly two page
  // faults, and a record that was found.
  if (error != UC_ERR_OK || !returned || stopped || probe_faults != 2 || exception_record == 0) {
    throw std::runtime_error(
        "the emulated engine cannot serve page faults on this Unicorn: it keeps no record of the "
        "exception in flight that the engine can clear");
  }
  // The probe itself ended in an interrupt, so the record is cleared once more before the image
  // runs.
  check(api.context_save(uc, context), "save the processor context");
  restore_without_exception();
}

// Compares the two contexts word by word and accepts an offset only if exactly one word went from
// -1 to 14. With no candidate or several, exception_record keeps its value, and zero there means
// not found.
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

// The saved context back on the processor, with no exception in flight.
void EmulatedProvider::Engine::restore_without_exception() {
  // Needs a context just saved by the caller and an exception_record already found, since the
  // offset is used without a check.
  std::memcpy(reinterpret_cast<uint8_t *>(context) + exception_record, &kNoException,
              sizeof kNoException);
  api.context_restore(uc, context);
}

void EmulatedProvider::Engine::on_site(uc_engine *, uint64_t address, uint32_t, void *user) {
  auto &hook = *static_cast<SiteHook *>(user);
  Engine &engine = *hook.engine;
  const CodeSite *site = hook.site;
  auto eip = static_cast<uint32_t>(address);
  // A hook acts only where its site lies in the current copy, so one that fires at an address from
  // another placement is ignored.
  if (engine.stopped || eip - engine.copy.address != site->rva) {
    return;
  }
  if (site->kind == CodeSite::Kind::refused) {
    engine.fault(site->what, eip, std::nullopt, site->why);
    // Moves execution off the refused instruction, so that it does not run before the stop takes
    // effect.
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
  // RDTSC returns its count in EDX:EAX: 0x100000005 gives EAX 5 and EDX 1. The instruction is two
  // bytes long, hence eip + 2.
  uint32_t values[] = {static_cast<uint32_t>(tsc), static_cast<uint32_t>(tsc >> 32), eip + 2};
  void *const from[] = {&values[0], &values[1], &values[2]};
  engine.api.reg_write_batch(engine.uc, ids, from, static_cast<int>(std::size(ids)));
}

void EmulatedProvider::Engine::on_interrupt(uc_engine *uc, uint32_t number, void *user) {
  auto &engine = *static_cast<Engine *>(user);
  uint32_t eip = engine.reg(UC_X86_REG_EIP);
  // Tested before stopped, and with the exact address, so that the same interrupt issued elsewhere
  // does not count as a return from the call.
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
  // On entry EIP stands sizeof kGateCode - 1 bytes past the start of the gate, so this recovers
  // the start. The range and the remainder then accept only an interrupt from a real gate slot,
  // and the quotient is the gate's number.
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
      // The instruction is one byte long and EIP is already past it. The two-byte software
      // interrupts below step back by 2 for the same reason.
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
  // The temporary string lives until the end of this statement, so the pointer stays valid while
  // fault copies the text.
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
  // The deep part of the stack is protected so that its use can be measured. Only stores lower
  // deepest_store, and returning true lets the access go on. Unsigned arithmetic again keeps
  // addresses below kStackBottom out of the range.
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

// Returns an empty string when the segment registers and the AC flag are as the host expects,
// otherwise a description of the first difference. Selectors are 16 bits wide, so the upper half
// of the value read is masked off.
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

// Serves one call from the image to the host: it checks the state, reads the arguments from the
// emulated stack, converts them to host form, calls the entry, and leaves the status in EAX. A
// fault on the way returns before EAX is written.
void EmulatedProvider::Engine::gate(uint32_t which) {
  if (std::string left = left_state(); !left.empty()) {
    fail("the image faulted: it called the host with " + left);
    return;
  }
  watchdog.progress();
  uint32_t esp = reg(UC_X86_REG_ESP);
  uint32_t arguments[5] = {};
  // The return address lies at ESP, so argument i is at ESP + 4 + 4 * i; argument 2 is at ESP +
  // 12. A word that cannot be read counts as zero, because not every entry takes five arguments.
  for (uint32_t i = 0; i < 5; i++) {
    const uint8_t *word = bytes_at(esp + 4 + 4 * i, 4, UC_PROT_READ);
    arguments[i] = word != nullptr ? get32(word) : 0;
  }
  // Both helpers report the fault themselves and return null, so a caller has only to return.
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
        // The image holds 32-bit pointers, so the interface is stored as its guest address in four
        // bytes.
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
      // The IA32 descriptor has 32-bit pointers and cannot be used in place by a 64-bit host, so a
      // native one is built field by field from the guest's offsets.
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
        // The image gets the address of the service's IA32 form, not the host pointer that the
        // entry returned.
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

}  // namespace hwmsim
