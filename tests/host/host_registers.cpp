#include "host_registers.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Address windows of the chip that register code may touch. Each is backed by
// one lazily committed anonymous mapping, so blocks keep their order and
// spacing (code that compares stream addresses still works) and read 0 until
// written.
struct Window {
  std::uintptr_t base;
  std::uintptr_t size;
  unsigned char* memory;
};

Window windows[] = {
    {0x40000000u, 0x1C010000u, nullptr},  // APB/AHB peripherals up to DBGMCU
    {0xE000E000u, 0x00001000u, nullptr},  // system control space
};

unsigned char* map_window(std::uintptr_t size) {
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) {
    std::perror("host registers: mmap");
    std::abort();
  }
  return static_cast<unsigned char*>(p);
}

host::RegisterObserver observer = nullptr;
std::uint32_t primask = 0;
host::UnmaskHandler unmask_handler = nullptr;

}  // namespace

extern "C" void* device_host_register_block(std::uintptr_t bus_address) noexcept {
  for (auto& w : windows) {
    if (bus_address >= w.base && bus_address - w.base < w.size) {
      if (w.memory == nullptr) w.memory = map_window(w.size);
      if (observer != nullptr) observer(bus_address);
      return w.memory + (bus_address - w.base);
    }
  }
  std::fprintf(stderr, "host registers: no register window at 0x%08lx\n", static_cast<unsigned long>(bus_address));
  std::abort();
}

extern "C" std::uint32_t device_host_mask_interrupts() noexcept {
  const std::uint32_t before = primask;
  primask = 1;
  return before;
}

extern "C" void device_host_restore_interrupts(std::uint32_t value) noexcept {
  primask = value & 1u;
  if (primask == 0 && unmask_handler != nullptr) unmask_handler();
}

namespace host {

bool interrupts_masked() noexcept { return primask != 0; }

void set_unmask_handler(UnmaskHandler handler) noexcept { unmask_handler = handler; }

void reset_registers() noexcept {
  primask = 0;
  for (auto& w : windows) {
    // Dropping the pages of a private anonymous mapping gives zero pages back.
    if (w.memory != nullptr) madvise(w.memory, w.size, MADV_DONTNEED);
  }
}

void set_register_observer(RegisterObserver new_observer) noexcept { observer = new_observer; }

}  // namespace host
