// A general-purpose timer (RM0433 section 38, TIM2-TIM5) as a time base:
// up-counting from the timer kernel clock over PSC + 1, CNT computed when read,
// preloaded PSC (and ARR with ARPE) taking effect at the next update event
// (overflow or EGR.UG), UIF and the update interrupt. One-pulse mode,
// down/centre counting, slave modes, capture/compare and timer DMA are not
// modelled and reported when enabled.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "bus.h"
#include "core_clock.h"
#include "diagnostics.h"
#include "event_queue.h"
#include "nvic.h"
#include "register_file.h"

namespace emu {

class GeneralTimer : public Peripheral {
 public:
  GeneralTimer(const char* name, unsigned irq, std::function<std::uint32_t()> kernel_hz, EventQueue& queue,
               const CoreClock& clock, Diagnostics& diagnostics, Nvic& nvic);

  std::string_view name() const override { return name_; }
  std::optional<std::uint32_t> read(std::uint32_t offset, unsigned size) override;
  bool write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
  std::string register_name(std::uint32_t offset) const override { return regs_.name(offset); }

  // The kernel clock changed: the count so far is kept.
  void clock_changed();

  std::uint32_t counter() { return count_now(); }
  bool running() const { return regs_.get(kCr1) & 1u; }
  std::uint32_t active_prescaler() const { return psc_; }

 private:
  static constexpr std::uint32_t kCr1 = 0x00, kDier = 0x0C, kSr = 0x10, kEgr = 0x14, kCnt = 0x24, kPsc = 0x28,
                                 kArr = 0x2C;

  unsigned __int128 ticks_between(Picoseconds from, Picoseconds to) const;
  std::uint32_t count_now();
  void rebase(std::uint32_t count);
  void update_event();
  void schedule_overflow();
  void update_irq();

  const char* name_;
  unsigned irq_;
  std::function<std::uint32_t()> kernel_hz_;
  EventQueue& queue_;
  const CoreClock& clock_;
  Diagnostics& diagnostics_;
  Nvic& nvic_;
  RegisterFile regs_;
  std::uint32_t psc_ = 0;           // active prescaler
  std::uint32_t arr_ = 0xFFFFFFFFu;  // active auto-reload
  std::uint32_t base_count_ = 0;
  Picoseconds base_time_ = 0;
  std::uint32_t hz_ = 0;  // kernel clock at the base
  std::uint64_t generation_ = 0;
};

}  // namespace emu
