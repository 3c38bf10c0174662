// Loading and running the firmware image behind the substitute host.
#include "ImageProvider.h"

#include <setjmp.h>

#include <stdexcept>

#include "Board.h"
#include "Confinement.h"
#include "Format.h"
#include "ImageArena.h"
#include "sensors/HwmCatalogueData.h"

namespace hwmsim {

namespace {

// The cast loses nothing, because the process is 32-bit and each pointer fits the words the image
// takes as arguments.
uint32_t address_of(const void *pointer) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}

}  // namespace

// The CPUID path is settled here for the provider's life: faulting needs both the automatic choice
// and a processor that offers it, and every other case patches.
ImageProvider::ImageProvider(std::shared_ptr<const FirmwareImage> image, CpuidChoice cpuid)
    : image_(std::move(image)),
      cpuid_path_(cpuid == CpuidChoice::automatic && Traps::cpuid_faulting_available()
                      ? CpuidPath::faulting
                      : CpuidPath::patched) {
  // Called for its effect alone: an arena that cannot be reserved, or dispatch that cannot be
  // switched on, throws here, before load() maps a copy.
  ImageArena::instance();
}

void ImageProvider::attach(SubstituteHost &host) {
  host.route_entries(ImageStack::gates(SubstituteHost::own_entries()));
}

// The new copy is mapped before the old one goes, so it lies at a fresh
// address and nothing can reach the old one by mistake.
void ImageProvider::load() {
  std::vector<CodePatch> patches;
  if (cpuid_path_ == CpuidPath::patched) {
    patches.push_back({image_->symbols().cpuid_instruction, {kCpuidPatch[0], kCpuidPatch[1]}});
  }
  // If mapping throws, the assignment never happens and copy_ still holds the previous copy.
  copy_ = std::make_unique<MappedImage>(image_->pe(), patches);
}

uint32_t ImageProvider::run(const std::string &name, uint32_t function, uint32_t argument0,
                            uint32_t argument1) {
  Board *board = Board::active();
  if (board == nullptr) {
    throw std::logic_error("the image runs only with an active board");
  }
  Confinement::before_call(name);
  // A runaway wait, a fault of the image and the watchdog jump out of the
  // trap handler to here, past the image's frames; a runaway wait goes on to
  // the board's own abort point once the traps are disarmed.
  sigjmp_buf *outer = board->abort_point();
  // Set after sigsetjmp, so its value is not dependable after a jump; it is read only when the
  // image returned normally, as every escape leaves below.
  uint32_t result = 0;
  int escaped = 0;
  {
    sigjmp_buf escape;
    Traps::Armed armed(traps_, *copy_, {stack_.bottom(), stack_.top()}, cpuid_path_,
                       address(image_->symbols().cpuid_instruction), &escape);
    board->set_abort_point(&escape);
    // The 1 saves the signal mask, which the jump out of the trap handler restores; without it the
    // handler's signal could stay blocked for later runs.
    escaped = sigsetjmp(escape, 1);
    if (escaped == 0) {
      // The first callback gets true when the image enters a gate and false just before the gate
      // goes back; the second gets a description of altered segment registers or a set AC flag.
      result = stack_.call(
          function, argument0, argument1, [&armed](bool running) { armed.host_running(running); },
          [](const std::string &left) {
            Traps::fail("the image faulted: it called the host with " + left);
          });
    }
    // Reached after a return and after an escape alike, while the local buffer still exists, so
    // the board never keeps a pointer to a dead one.
    board->set_abort_point(outer);
  }
  if (escaped == static_cast<int>(Escape::fault)) {
    throw ImageFault(Traps::escape_message());
  }
  if (escaped == static_cast<int>(Escape::watchdog)) {
    throw RunawayWait(Traps::escape_message());
  }
  if (escaped != 0) {
    if (outer != nullptr) {
      siglongjmp(*outer, escaped);
    }
    throw RunawayWait("a wait read the TSC " + std::to_string(Board::kMaxWaitReads) +
                      " times without ending");
  }
  // Looked at only after a normal return: ImageStack::call() fills this in at its end, so after an
  // escape it would describe an earlier call.
  if (std::string left = stack_.left_state(); !left.empty()) {
    throw ImageFault("the image faulted: it returned with " + left);
  }
  return result;
}

EFI_STATUS ImageProvider::enter(EFI_PEI_FILE_HANDLE file_handle,
                                const EFI_PEI_SERVICES **pei_services) {
  return run("load", address(image_->pe().entry_rva()), address_of(file_handle),
             address_of(pei_services));
}

EFI_STATUS ImageProvider::call(HWM_HOOK hook, HWM_HOST_CONTEXT *context,
                               HWM_SENSOR_REQUEST *request) {
  uint32_t function = address_of(reinterpret_cast<const void *>(hook));
  if (!copy_->contains(function)) {
    throw std::logic_error("hook " + hex(function, 8) + " lies outside the loaded image");
  }
  std::string name = hook_name(hook);
  // The name becomes the label given to before_call(): a read hook with SensorId 14 gives "read
  // 14", while one with a null request stays "HwmReadHook".
  if (name == "HwmInitHook") {
    name = "init";
  } else if ((name == "HwmReadHook" || name == "HwmWriteHook") && request != nullptr) {
    name = (name == "HwmReadHook" ? "read " : "write ") + std::to_string(request->SensorId);
  }
  return run(name, function, address_of(context), address_of(request));
}

std::string ImageProvider::hook_name(HWM_HOOK hook) const {
  uint32_t function = address_of(reinterpret_cast<const void *>(hook));
  const FirmwareImage::Symbols &symbols = image_->symbols();
  if (function == address(symbols.unsupported_hook)) {
    return "HwmUnsupportedHook";
  }
  if (function == address(symbols.init_hook)) {
    return "HwmInitHook";
  }
  if (function == address(symbols.read_hook)) {
    return "HwmReadHook";
  }
  if (function == address(symbols.write_hook)) {
    return "HwmWriteHook";
  }
  return "other";
}

// Compares addresses within the loaded copy's own index, not contents, so an equal entry stored
// elsewhere gives nullopt; load() must have run first.
std::optional<unsigned> ImageProvider::entry_position(const HWM_SENSOR_ENTRY *entry) const {
  const auto *index = reinterpret_cast<const HWM_CATALOGUE_INDEX *>(
      static_cast<uintptr_t>(address(image_->symbols().catalogue_index)));
  for (unsigned position = 0; position < HWM_CATALOGUE_SIZE; position++) {
    if (index[position].Entry == entry) {
      return position;
    }
  }
  return std::nullopt;
}

}  // namespace hwmsim
