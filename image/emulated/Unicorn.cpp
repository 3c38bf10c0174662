// Loading Unicorn, the project's module of it, on first use.
#include "Unicorn.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "PeImage.h"

namespace hwmsim {

namespace {

template <typename Function>
void resolve(void *library, const std::string &file, const char *name, Function &function) {
  function = reinterpret_cast<Function>(dlsym(library, name));
  if (function == nullptr) {
    throw ImageError(std::string("the emulated engine needs ") + name + " from " + file +
                     ", which lacks it (Unicorn 2 is needed)");
  }
}

// The module gets a namespace of its own, with its own C library. Under
// AddressSanitizer that keeps Unicorn, which is not instrumented, off the
// sanitizer's allocator. Nothing allocated on one side is freed on the
// other: Unicorn frees only what it allocated, and the engine gives it only
// memory it maps itself.
void *open_library(const char *file) { return dlmopen(LM_ID_NEWLM, file, RTLD_NOW | RTLD_LOCAL); }

// The module beside the running program.
std::string module_path() {
  std::error_code error;
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  return (error ? std::filesystem::path(UnicornLibrary::kModule)
                : program.parent_path() / UnicornLibrary::kModule)
      .string();
}

UnicornLibrary load() {
  const char *named = std::getenv(UnicornLibrary::kLibraryVariable);
  std::string file = named != nullptr && *named != '\0' ? named : module_path();
  void *library = open_library(file.c_str());
  if (library == nullptr) {
    const char *why = dlerror();
    throw ImageError("the emulated engine needs " + file + ", which cannot be loaded (" +
                     (why != nullptr ? why : "not found") + "): the build makes it beside " +
                     "hwmsim from libunicorn-dev, which tools/setup.sh installs");
  }
  UnicornLibrary api{};
  resolve(library, file, "uc_open", api.open);
  resolve(library, file, "uc_close", api.close);
  resolve(library, file, "uc_strerror", api.strerror);
  resolve(library, file, "uc_mem_map_ptr", api.mem_map_ptr);
  resolve(library, file, "uc_mem_unmap", api.mem_unmap);
  resolve(library, file, "uc_mmio_map", api.mmio_map);
  resolve(library, file, "uc_reg_read", api.reg_read);
  resolve(library, file, "uc_reg_write", api.reg_write);
  resolve(library, file, "uc_reg_write_batch", api.reg_write_batch);
  resolve(library, file, "uc_hook_add", api.hook_add);
  resolve(library, file, "uc_hook_del", api.hook_del);
  resolve(library, file, "uc_emu_start", api.emu_start);
  resolve(library, file, "uc_emu_stop", api.emu_stop);
  resolve(library, file, "uc_context_alloc", api.context_alloc);
  resolve(library, file, "uc_context_free", api.context_free);
  resolve(library, file, "uc_context_size", api.context_size);
  resolve(library, file, "uc_context_save", api.context_save);
  resolve(library, file, "uc_context_restore", api.context_restore);
  resolve(library, file, "uc_context_reg_read_batch", api.context_reg_read_batch);
  resolve(library, file, "uc_context_reg_write", api.context_reg_write);
  return api;
}

}  // namespace

// The library stays loaded for the life of the process; a failed load is
// tried again on the next use and says the same.
const UnicornLibrary &UnicornLibrary::get() {
  static std::mutex lock;
  static UnicornLibrary api{};
  static bool loaded = false;
  std::lock_guard<std::mutex> guard(lock);
  if (!loaded) {
    api = load();
    loaded = true;
  }
  return api;
}

}  // namespace hwmsim
