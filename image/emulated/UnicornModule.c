/* The emulated engine's Unicorn: Debian's static archive of Unicorn 2
 * linked into a module of the project's own, hwmsim-unicorn.so, which
 * exports Unicorn's API and nothing else and binds every other reference
 * inside itself. libunicorn.so.2 binds some 37,000 references to its own
 * symbols by name each time it is loaded; this module binds a few dozen.
 *
 * With Unicorn 2.0.1 the module also spares each store of the image a
 * search that cannot find anything. That version keeps no record of the
 * pages that hold no translated code, so every store to memory goes through
 * its check for code on the page: it builds and frees a set of locked pages
 * (two allocations and two frees) and looks the page up twice, some 140
 * times for each read of a sensor. Under the engine no store of the image
 * can reach translated code: no page of an image is both writable and
 * executable (PeImage refuses one), the engine's own code is in a page its
 * tables keep read-only, and the image runs in user mode, where a write to
 * a page that is not writable is a page fault that ends the call. What the
 * host writes, it writes into the memory behind the guest's, which Unicorn
 * does not watch. So the check's three calls find an empty set of pages and
 * return at once. The linker's --wrap sends here only the calls made from
 * the object of the store path (and of atomic accesses): Unicorn's own uses
 * of these functions, in the object that defines them, are untouched, and
 * so are its other checks of a store (its mapping and its access). */
#include <stdint.h>

#ifdef HWM_UNICORN_SPARE_STORES

/* The set of pages of every store: none. */
static char store_pages;

/* Unicorn 2.0.1's functions for the x86 processor, with the arguments that
 * version passes them. */
void *__wrap_page_collection_lock_x86_64(void *uc, uint64_t start, uint64_t end) {
  (void)uc;
  (void)start;
  (void)end;
  return &store_pages;
}

void __wrap_tb_invalidate_phys_page_fast_x86_64(void *uc, void *pages, uint64_t start, unsigned len,
                                                uintptr_t return_address) {
  (void)uc;
  (void)pages;
  (void)start;
  (void)len;
  (void)return_address;
}

void __wrap_page_collection_unlock_x86_64(void *pages) { (void)pages; }

#endif
