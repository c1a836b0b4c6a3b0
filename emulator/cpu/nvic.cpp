#include "nvic.h"

#include <algorithm>

namespace emu {

bool Nvic::enabled(unsigned e) const {
  if (e >= exception::kFirstIrq) return state_[e].enabled;
  if (e >= exception::kMemManage && e <= exception::kUsageFault) return fault_enabled_[e];
  return true;
}

void Nvic::set_enabled(unsigned irq, bool on) {
  State& s = state_[exception::irq(irq)];
  if (s.enabled == on) return;
  s.enabled = on;
  if (on && s.pending) attention();
}

void Nvic::set_irq_level(unsigned irq, bool asserted) {
  if (level_[irq] == asserted) return;
  level_[irq] = asserted;
  if (asserted) set_pending(exception::irq(irq));
}

void Nvic::set_pending(unsigned e) {
  State& s = state_[e];
  if (s.pending) return;
  s.pending = true;
  attention();
}

void Nvic::clear_pending(unsigned e) {
  state_[e].pending = false;
  // A line that is still asserted pends again at once.
  if (e >= exception::kFirstIrq && level_[e - exception::kFirstIrq] && !state_[e].active) set_pending(e);
}

void Nvic::set_priority(unsigned e, std::uint8_t p) {
  priority_[e] = p & kPriorityMask;
  attention();
}

int Nvic::priority(unsigned e) const {
  switch (e) {
    case exception::kReset: return -3;
    case exception::kNmi: return -2;
    case exception::kHardFault: return -1;
    default: return priority_[e];
  }
}

int Nvic::group_priority(unsigned e) const {
  const int p = priority(e);
  if (p < 0) return p;
  const unsigned sub_bits = prigroup_ + 1;
  return p & static_cast<int>((0xFFu << sub_bits) & 0xFFu);
}

int Nvic::execution_priority(bool primask, std::uint8_t basepri, bool faultmask) const {
  int current = kThreadPriority;
  for (unsigned e = 1; e < kExceptionCount; ++e) {
    if (state_[e].active) current = std::min(current, group_priority(e));
  }
  if (basepri != 0) {
    const unsigned sub_bits = prigroup_ + 1;
    current = std::min(current, static_cast<int>(basepri & kPriorityMask & ((0xFFu << sub_bits) & 0xFFu)));
  }
  if (primask) current = std::min(current, 0);
  if (faultmask) current = std::min(current, -1);
  return current;
}

std::optional<unsigned> Nvic::highest_pending() const {
  std::optional<unsigned> best;
  for (unsigned e = 1; e < kExceptionCount; ++e) {
    const State& s = state_[e];
    if (!s.pending || s.active || !enabled(e)) continue;
    // Lower group priority wins, then lower sub-priority, then lower number.
    if (!best || group_priority(e) < group_priority(*best) ||
        (group_priority(e) == group_priority(*best) && priority(e) < priority(*best)))
      best = e;
  }
  return best;
}

std::optional<unsigned> Nvic::to_take(int current) const {
  const auto e = highest_pending();
  if (e && group_priority(*e) < current) return e;
  return std::nullopt;
}

void Nvic::activate(unsigned e) {
  state_[e].pending = false;
  state_[e].active = true;
}

void Nvic::deactivate(unsigned e) {
  state_[e].active = false;
  if (e >= exception::kFirstIrq && level_[e - exception::kFirstIrq]) state_[e].pending = true;
  attention();
}

unsigned Nvic::active_count() const {
  unsigned n = 0;
  for (const State& s : state_) n += s.active ? 1u : 0u;
  return n;
}

}  // namespace emu
