// What the units of the vendor layer share among themselves; not part of the
// interface the firmware codes against.
#pragma once

#include <atomic>
#include <cstdint>

#include "stm32h7xx_hal.h"

namespace hal {

// SysTick priority last given to HAL_InitTick; clock changes re-arm the tick with it.
[[nodiscard]] std::uint32_t tick_priority() noexcept;

// HSI after its divider (HSIDIV), in Hz.
[[nodiscard]] std::uint32_t hsi_frequency() noexcept;

// SystemCoreClock and SystemD2Clock from the clock tree as the registers set it.
void update_core_clocks() noexcept;

// Waits for a hardware flag, at most timeout_ms on the millisecond tick
// (HAL_MAX_DELAY: for ever). Only for thread context: the tick must advance.
template <typename Done>
[[nodiscard]] HAL_StatusTypeDef wait_until(Done done, std::uint32_t timeout_ms) {
  const std::uint32_t start = HAL_GetTick();
  while (!done()) {
    if (timeout_ms != HAL_MAX_DELAY && HAL_GetTick() - start > timeout_ms) {
      return done() ? HAL_OK : HAL_TIMEOUT;  // the flag may have come while we were pre-empted
    }
  }
  return HAL_OK;
}

// Waits for a flag that hardware sets within a few bus cycles, bounded by a
// count of polls: usable in an interrupt handler, where the tick stands still.
template <typename Done>
[[nodiscard]] bool spin_until(Done done, std::uint32_t polls) {
  for (std::uint32_t i = 0; i < polls; ++i) {
    if (done()) return true;
  }
  return done();
}

// The lock of a handle: a flag that keeps a second caller (the loop and an
// interrupt handler, say) from changing the same handle's state at the same
// moment. The fences keep the compiler from moving the guarded writes outside.
template <typename Handle>
[[nodiscard]] bool try_lock(Handle& handle) noexcept {
  if (handle.Lock == HAL_LOCKED) return false;
  handle.Lock = HAL_LOCKED;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  return true;
}

template <typename Handle>
void unlock(Handle& handle) noexcept {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  handle.Lock = HAL_UNLOCKED;
}

[[nodiscard]] constexpr std::uint32_t field(std::uint32_t value, std::uint32_t mask, std::uint32_t pos) noexcept {
  return (value & mask) >> pos;
}

}  // namespace hal
