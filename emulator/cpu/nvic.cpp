#include "nvic.h"

#include <algorithm>

namespace emu {

namespace {
// Exception 0 is no exception: a set that holds only it, or nothing, has no first member.
template <std::size_t N>
unsigned first(const std::bitset<N>& set) {
  return set._Find_next(0);
}
template <std::size_t N>
unsigned next(const std::bitset<N>& set, unsigned after) {
  return set._Find_next(after);
}
}  // namespace

bool Nvic::enabled(unsigned e) const {
  if (e >= exception::kFirstIrq) return enabled_[e];
  if (e >= exception::kMemManage && e <= exception::kUsageFault) return fault_enabled_[e];
  return true;
}

void Nvic::set_enabled(unsigned irq, bool on) {
  const unsigned e = exception::irq(irq);
  if (enabled_[e] == on) return;
  enabled_[e] = on;
  changed();
  if (on && pending_[e]) attention();
}

void Nvic::set_irq_level(unsigned irq, bool asserted) {
  if (level_[irq] == asserted) return;
  level_[irq] = asserted;
  if (asserted) set_pending(exception::irq(irq));
}

void Nvic::set_pending(unsigned e) {
  if (pending_[e]) return;
  pending_[e] = true;
  if (on_pended) on_pended();
  attention();
}

void Nvic::clear_pending(unsigned e) {
  pending_[e] = false;
  changed();
  // A line that is still asserted pends again at once.
  if (e >= exception::kFirstIrq && level_[e - exception::kFirstIrq] && !active_[e]) set_pending(e);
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
  if (!cached_active_valid_) {
    cached_active_priority_ = kThreadPriority;
    cached_active_count_ = 0;
    for (unsigned e = first(active_); e < kExceptionCount; e = next(active_, e)) {
      cached_active_priority_ = std::min(cached_active_priority_, group_priority(e));
      ++cached_active_count_;
    }
    cached_active_valid_ = true;
  }
  int current = cached_active_priority_;
  if (basepri != 0) {
    const unsigned sub_bits = prigroup_ + 1;
    current = std::min(current, static_cast<int>(basepri & kPriorityMask & ((0xFFu << sub_bits) & 0xFFu)));
  }
  if (primask) current = std::min(current, 0);
  if (faultmask) current = std::min(current, -1);
  return current;
}

std::optional<unsigned> Nvic::highest_pending() const {
  if (cached_pending_valid_) return cached_pending_;
  std::optional<unsigned> best;
  const Set candidates = pending_ & enabled_ & ~active_;
  for (unsigned e = first(candidates); e < kExceptionCount; e = next(candidates, e)) {
    // Lower group priority wins, then lower sub-priority, then lower number.
    if (!best || group_priority(e) < group_priority(*best) ||
        (group_priority(e) == group_priority(*best) && priority(e) < priority(*best)))
      best = e;
  }
  cached_pending_ = best;
  cached_pending_valid_ = true;
  return best;
}

std::optional<unsigned> Nvic::to_take(int current) const {
  const auto e = highest_pending();
  if (e && group_priority(*e) < current) return e;
  return std::nullopt;
}

void Nvic::activate(unsigned e) {
  pending_[e] = false;
  active_[e] = true;
  changed();
}

void Nvic::deactivate(unsigned e) {
  active_[e] = false;
  if (e >= exception::kFirstIrq && level_[e - exception::kFirstIrq]) pending_[e] = true;
  // The lower execution priority matters only to an exception that is pending: with
  // none, the core goes on without choosing again (a return costs no stop of the run).
  if ((pending_ & enabled_ & ~active_).any()) attention();
  else changed();
}

unsigned Nvic::active_count() const {
  execution_priority(false, 0, false);  // refreshes the cache
  return cached_active_count_;
}

}  // namespace emu
