// How a peripheral register block is reached.
//
// On the chip a block lives at its fixed bus address. In a host build the same
// addresses are backed by ordinary memory that a test can read and set; the host
// stand-in of the vendor layer supplies device_host_register_block(). This is the
// only place that knows the difference.
#pragma once

#include <cstdint>

namespace device {

#if defined(DEVICE_REGISTERS_IN_HOST_MEMORY)
// Host memory behind a bus address; addresses keep their order and spacing.
extern "C" void* device_host_register_block(std::uintptr_t bus_address) noexcept;

template <typename Block>
inline Block* block_at(std::uintptr_t bus_address) noexcept {
  return static_cast<Block*>(device_host_register_block(bus_address));
}
#else
template <typename Block>
inline Block* block_at(std::uintptr_t bus_address) noexcept {
  return reinterpret_cast<Block*>(bus_address);
}
#endif

}  // namespace device
