// Heap growth for the C library's allocator, between the end of .bss and the
// stack reserved below the top of the AXI SRAM.
#include "sysmem.h"

#include <cerrno>

extern "C" {
// Linker symbols: only their addresses mean anything.
extern std::uint8_t _end;             // end of .bss: start of the heap
extern std::uint8_t _estack;          // top of the main stack
extern std::uint8_t _Min_Stack_Size;  // its address is the stack size reserved
}

namespace {
std::uint8_t* __sbrk_heap_end = nullptr;  // the current break; null until the first request
}  // namespace

namespace sysmem {

void* move_break(std::uintptr_t& brk, HeapRegion region, std::ptrdiff_t incr) noexcept {
  if (brk == 0) brk = region.start;
  const std::uintptr_t old = brk;
  if (old < region.start || old > region.limit) return nullptr;  // no room at all
  // Compared as room left, so that no increment can wrap round the address space.
  const bool fits = incr >= 0 ? static_cast<std::uintptr_t>(incr) <= region.limit - old
                              : static_cast<std::uintptr_t>(-(incr + 1)) < old - region.start;
  if (!fits) return nullptr;
  brk = old + static_cast<std::uintptr_t>(incr);
  return reinterpret_cast<void*>(old);
}

}  // namespace sysmem

void* _sbrk(std::ptrdiff_t incr) {
  const sysmem::HeapRegion heap{
      reinterpret_cast<std::uintptr_t>(&_end),
      reinterpret_cast<std::uintptr_t>(&_estack) - reinterpret_cast<std::uintptr_t>(&_Min_Stack_Size)};
  auto brk = reinterpret_cast<std::uintptr_t>(__sbrk_heap_end);
  void* const old = sysmem::move_break(brk, heap, incr);
  __sbrk_heap_end = reinterpret_cast<std::uint8_t*>(brk);
  if (old == nullptr) {
    errno = ENOMEM;
    return reinterpret_cast<void*>(-1);
  }
  return old;
}
