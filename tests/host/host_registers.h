// Host memory behind the chip's register addresses (see register_access.h).
#pragma once

#include <cstdint>

extern "C" void* device_host_register_block(std::uintptr_t bus_address) noexcept;

namespace host {

// Every register back to 0, as after a power-on of the host "chip".
void reset_registers() noexcept;

// Called with the bus address each time code looks a register block up (every use of
// a block macro such as TIM5 or DMA2), before the access. A host model of a peripheral
// uses it to bring the block up to date: a counter that advances as it is polled, a
// write-1-to-clear register that clears its flags. nullptr: no observer.
using RegisterObserver = void (*)(std::uintptr_t bus_address);
void set_register_observer(RegisterObserver observer) noexcept;

// The interrupt mask (PRIMASK) as code sets it through register_access.h; the
// handler runs whenever the mask is lifted, for the stand-in to deliver what it held back.
bool interrupts_masked() noexcept;
using UnmaskHandler = void (*)();
void set_unmask_handler(UnmaskHandler handler) noexcept;

}  // namespace host
