// Unicorn, the processor emulator under the emulated engine: the module
// hwmsim-unicorn.so beside the program (UnicornModule.c), loaded with
// dlopen the first time an image runs, so that a command without --image
// neither loads nor relocates it (19 MB). Only the functions the engine
// uses are resolved.
#pragma once

#include <unicorn/unicorn.h>

namespace hwmsim {

struct UnicornLibrary {
  // The module's file name, looked for beside the program; the environment
  // variable names another file to load instead, for measurements and for
  // a test that names one that does not exist. The tests run the module.
  static constexpr const char *kModule = "hwmsim-unicorn.so";
  static constexpr const char *kLibraryVariable = "HWMSIM_UNICORN";

  decltype(&::uc_open) open;
  decltype(&::uc_close) close;
  decltype(&::uc_strerror) strerror;
  decltype(&::uc_mem_map_ptr) mem_map_ptr;
  decltype(&::uc_mem_unmap) mem_unmap;
  decltype(&::uc_mmio_map) mmio_map;
  decltype(&::uc_reg_read) reg_read;
  decltype(&::uc_reg_write) reg_write;
  decltype(&::uc_reg_write_batch) reg_write_batch;
  decltype(&::uc_hook_add) hook_add;
  decltype(&::uc_hook_del) hook_del;
  decltype(&::uc_emu_start) emu_start;
  decltype(&::uc_emu_stop) emu_stop;
  decltype(&::uc_context_alloc) context_alloc;
  decltype(&::uc_context_free) context_free;
  decltype(&::uc_context_size) context_size;
  decltype(&::uc_context_save) context_save;
  decltype(&::uc_context_restore) context_restore;
  decltype(&::uc_context_reg_read_batch) context_reg_read_batch;
  decltype(&::uc_context_reg_write) context_reg_write;

  // The library, loaded on first use; an ImageError saying what is missing
  // when it cannot be loaded or lacks a function.
  static const UnicornLibrary &get();
};

}  // namespace hwmsim
