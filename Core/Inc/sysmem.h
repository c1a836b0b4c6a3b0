// Heap growth for the C library's allocator (the firmware itself allocates nothing).
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" void* _sbrk(std::ptrdiff_t incr);

namespace sysmem {

// The heap: from its start up to the limit below the reserved stack.
struct HeapRegion {
  std::uintptr_t start;
  std::uintptr_t limit;
};

// Moves the break by incr within region; nullptr leaves it where it was. The
// first call (break 0) starts the break at region.start.
[[nodiscard]] void* move_break(std::uintptr_t& brk, HeapRegion region, std::ptrdiff_t incr) noexcept;

}  // namespace sysmem
