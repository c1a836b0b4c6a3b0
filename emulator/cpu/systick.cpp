#include "systick.h"

namespace emu {

SysTick::SysTick(EventQueue& queue, CoreClock& clock, Nvic& nvic) : queue_(queue), clock_(clock), nvic_(nvic) {
  clock_.on_frequency_change([this] {
    if (running()) {
      rebase(value_now());
      schedule();
    }
  });
}

std::uint64_t SysTick::ticks_now() const { return (clock_.cycles() - base_cycle_) / divider(); }

// Counting from base_value_ (0 reloads on the first tick): the counter is 0
// after z0 ticks, then every load_ + 1 ticks.
std::uint32_t SysTick::value_now() const {
  if (!running()) return base_value_;
  if (load_ == 0) return 0;
  const std::uint64_t period = std::uint64_t{load_} + 1;
  const std::uint64_t z0 = base_value_ != 0 ? base_value_ : period;
  const std::uint64_t p = ticks_now();
  if (p < z0) return (base_value_ == 0 && p == 0) ? 0u : static_cast<std::uint32_t>(z0 - p);
  const std::uint64_t q = (p - z0) % period;
  return q == 0 ? 0 : static_cast<std::uint32_t>(period - q);
}

void SysTick::rebase(std::uint32_t value) {
  base_value_ = value;
  base_cycle_ = clock_.cycles();
  ++generation_;
}

void SysTick::schedule() {
  if (!running() || load_ == 0) return;
  const std::uint64_t period = std::uint64_t{load_} + 1;
  const std::uint64_t z0 = base_value_ != 0 ? base_value_ : period;
  const std::uint64_t p = ticks_now();
  std::uint64_t next = z0;
  if (p >= z0) next = z0 + ((p - z0) / period + 1) * period;
  const std::uint64_t cycle = base_cycle_ + next * divider();
  const std::uint64_t generation = generation_;
  queue_.at(clock_.time_at_cycle(cycle), [this, generation] { on_zero(generation); });
}

void SysTick::on_zero(std::uint64_t generation) {
  if (generation != generation_ || !running()) return;
  count_flag_ = true;
  if (ctrl_ & kTickInt) nvic_.set_pending(exception::kSysTick);
  schedule();
}

std::optional<std::uint32_t> SysTick::read(std::uint32_t offset) {
  switch (offset) {
    case 0x0: {
      const std::uint32_t v = ctrl_ | (count_flag_ ? kCountFlag : 0u);
      count_flag_ = false;  // COUNTFLAG clears when read
      return v;
    }
    case 0x4: return load_;
    case 0x8: return value_now();
    case 0xC: return 1u << 31;  // CALIB: NOREF, no calibration value
    default: return std::nullopt;
  }
}

bool SysTick::write(std::uint32_t offset, std::uint32_t value) {
  switch (offset) {
    case 0x0: {
      const std::uint32_t current = value_now();
      ctrl_ = value & (kEnable | kTickInt | kClkSource);
      rebase(current);
      if (running()) schedule();
      return true;
    }
    case 0x4:
      // Takes effect at the next reload; rescheduling keeps the current count.
      if (running()) rebase(value_now());
      load_ = value & 0x00FFFFFFu;
      schedule();
      return true;
    case 0x8:
      // Any write clears the counter and COUNTFLAG.
      count_flag_ = false;
      rebase(0);
      schedule();
      return true;
    case 0xC: return true;  // CALIB is read-only
    default: return false;
  }
}

}  // namespace emu
