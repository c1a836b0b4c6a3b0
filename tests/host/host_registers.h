// Host memory behind the chip's register addresses (see register_access.h).
#pragma once

#include <cstdint>

extern "C" void* device_host_register_block(std::uintptr_t bus_address) noexcept;

namespace host {

// Every register back to 0, as after a power-on of the host "chip".
void reset_registers() noexcept;

}  // namespace host
