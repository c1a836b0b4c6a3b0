// The exception model of the Cortex-M7 (ARMv7-M): pending, enabled and active
// state of every exception, priorities from the NVIC IPR and the SCB SHPR with
// the PRIGROUP split, and the choice of the exception to take. The CPU model
// performs entry and return; this class decides.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <functional>
#include <optional>

namespace emu {

namespace exception {
inline constexpr unsigned kReset = 1;
inline constexpr unsigned kNmi = 2;
inline constexpr unsigned kHardFault = 3;
inline constexpr unsigned kMemManage = 4;
inline constexpr unsigned kBusFault = 5;
inline constexpr unsigned kUsageFault = 6;
inline constexpr unsigned kSvCall = 11;
inline constexpr unsigned kDebugMonitor = 12;
inline constexpr unsigned kPendSv = 14;
inline constexpr unsigned kSysTick = 15;
inline constexpr unsigned kFirstIrq = 16;
inline constexpr unsigned irq(unsigned n) { return kFirstIrq + n; }
}  // namespace exception

class Nvic {
 public:
  static constexpr unsigned kIrqCount = 150;  // device interrupts of the STM32H750
  static constexpr unsigned kExceptionCount = exception::kFirstIrq + kIrqCount;
  static constexpr unsigned kPriorityBits = 4;
  static constexpr std::uint8_t kPriorityMask = 0xF0;  // implemented bits of a priority byte
  static constexpr int kThreadPriority = 256;

  Nvic() = default;
  Nvic(const Nvic&) = delete;
  Nvic& operator=(const Nvic&) = delete;

  // Device interrupt lines are level signals: an asserted line keeps its
  // interrupt pending, also again after the handler returns.
  void set_irq_level(unsigned irq, bool asserted);
  bool irq_level(unsigned irq) const { return level_[irq]; }

  // Pends an exception (SysTick, PendSV, SVCall, software triggers).
  void set_pending(unsigned exception);
  void clear_pending(unsigned exception);
  bool pending(unsigned exception) const { return pending_[exception]; }
  bool active(unsigned exception) const { return active_[exception]; }
  bool enabled(unsigned exception) const;
  void set_enabled(unsigned irq, bool enabled);

  // Priority bytes as the registers hold them (top kPriorityBits bits).
  void set_priority(unsigned exception, std::uint8_t priority);
  std::uint8_t priority_byte(unsigned exception) const { return priority_[exception]; }
  // Fixed priorities of Reset/NMI/HardFault are negative.
  int priority(unsigned exception) const;
  int group_priority(unsigned exception) const;

  void set_prigroup(unsigned prigroup) {
    prigroup_ = prigroup & 7u;
    attention();
  }
  unsigned prigroup() const { return prigroup_; }

  // Execution priority: the active exceptions and the masks.
  int execution_priority(bool primask, std::uint8_t basepri, bool faultmask) const;
  // The pending, enabled exception that would be taken next (if any) and the
  // group priority it has; nullopt if nothing is pending.
  std::optional<unsigned> highest_pending() const;
  // The exception to take now at execution priority `current`, if any.
  std::optional<unsigned> to_take(int current) const;

  void activate(unsigned exception);
  void deactivate(unsigned exception);
  unsigned active_count() const;

  // Fault handlers enabled in SHCSR (MemManage, BusFault, UsageFault).
  void set_fault_enabled(unsigned exception, bool enabled) {
    fault_enabled_[exception] = enabled;
    enabled_[exception] = enabled;
    changed();
  }

  // Runs whenever something may have become takeable (the CPU reschedules).
  std::function<void()> on_attention;
  // Runs when an exception enters the pending state (enabled or not): with SEVONPEND
  // that is a wake-up event for WFE.
  std::function<void()> on_pended;

 private:
  using Set = std::bitset<kExceptionCount>;
  // The system exceptions that have no enable bit; the configurable faults start disabled.
  static Set always_enabled() {
    Set s;
    for (unsigned e = exception::kReset; e < exception::kFirstIrq; ++e)
      if (e < exception::kMemManage || e > exception::kUsageFault) s.set(e);
    return s;
  }
  void attention() {
    changed();
    if (on_attention) on_attention();
  }
  // Invalidates the cached choices (the run loop asks for them after every event).
  void changed() {
    cached_pending_valid_ = false;
    cached_active_valid_ = false;
  }

  // Kept as sets so that the choices after every event visit only the exceptions
  // that are pending or active, not all of them.
  Set pending_;
  Set active_;
  Set enabled_ = always_enabled();
  std::array<std::uint8_t, kExceptionCount> priority_{};
  std::array<bool, kIrqCount> level_{};
  std::array<bool, 7> fault_enabled_{};
  unsigned prigroup_ = 0;
  mutable bool cached_pending_valid_ = false;
  mutable std::optional<unsigned> cached_pending_;
  mutable bool cached_active_valid_ = false;
  mutable int cached_active_priority_ = kThreadPriority;
  mutable unsigned cached_active_count_ = 0;
};

}  // namespace emu
