// SysTick (ARMv7-M B3.3): a 24-bit down-counter on the core clock (CLKSOURCE 1)
// or on the core clock / 8 (CLKSOURCE 0, the STM32H7's external reference).
// VAL is computed when read; each wrap to 0 sets COUNTFLAG and, with TICKINT,
// pends the SysTick exception. The count survives changes of core frequency.
#pragma once

#include <cstdint>
#include <optional>

#include "bus.h"
#include "core_clock.h"
#include "event_queue.h"
#include "nvic.h"

namespace emu {

class SysTick {
 public:
  SysTick(EventQueue& queue, CoreClock& clock, Nvic& nvic);
  SysTick(const SysTick&) = delete;
  SysTick& operator=(const SysTick&) = delete;

  // Offsets within the SysTick block (CTRL 0x0, LOAD 0x4, VAL 0x8, CALIB 0xC).
  std::optional<std::uint32_t> read(std::uint32_t offset);
  bool write(std::uint32_t offset, std::uint32_t value);

  std::uint32_t load() const { return load_; }
  bool running() const { return (ctrl_ & kEnable) != 0; }

 private:
  static constexpr std::uint32_t kEnable = 1u << 0;
  static constexpr std::uint32_t kTickInt = 1u << 1;
  static constexpr std::uint32_t kClkSource = 1u << 2;
  static constexpr std::uint32_t kCountFlag = 1u << 16;

  std::uint64_t ticks_now() const;  // ticks of the SysTick clock since the base
  std::uint32_t divider() const { return (ctrl_ & kClkSource) ? 1u : 8u; }
  std::uint32_t value_now() const;
  void rebase(std::uint32_t value);  // the counter holds `value` now
  void schedule();
  void on_zero(std::uint64_t generation);

  EventQueue& queue_;
  CoreClock& clock_;
  Nvic& nvic_;
  std::uint32_t ctrl_ = 0;
  std::uint32_t load_ = 0;
  bool count_flag_ = false;
  // While enabled: the counter held base_value_ at core cycle base_cycle_.
  std::uint32_t base_value_ = 0;
  std::uint64_t base_cycle_ = 0;
  std::uint64_t generation_ = 0;  // invalidates scheduled wraps
};

}  // namespace emu
