#include "timer.h"

#include <fmt/format.h>

namespace emu {

namespace {
constexpr std::uint32_t kCen = 1u << 0, kUdis = 1u << 1, kUrs = 1u << 2, kOpm = 1u << 3, kDir = 1u << 4,
                        kCms = 3u << 5, kArpe = 1u << 7;
constexpr std::uint32_t kUif = 1u << 0, kUie = 1u << 0, kUg = 1u << 0;
}  // namespace

GeneralTimer::GeneralTimer(const char* name, unsigned irq, std::function<std::uint32_t()> kernel_hz,
                           EventQueue& queue, const CoreClock& clock, Diagnostics& diagnostics, Nvic& nvic)
    : name_(name),
      irq_(irq),
      kernel_hz_(std::move(kernel_hz)),
      queue_(queue),
      clock_(clock),
      diagnostics_(diagnostics),
      nvic_(nvic),
      regs_({{0x00, "CR1", 0, 0x0BFFu},
             {0x04, "CR2", 0, 0xF8u},
             {0x08, "SMCR", 0, 0x0033FFF7u},
             {0x0C, "DIER", 0, 0x5F5Fu},
             {0x10, "SR", 0, 0},
             {0x14, "EGR", 0, 0},
             {0x18, "CCMR1", 0, 0xFFFFFFFFu},
             {0x1C, "CCMR2", 0, 0xFFFFFFFFu},
             {0x20, "CCER", 0, 0xBBBBu},
             {0x24, "CNT", 0, 0},
             {0x28, "PSC", 0, 0xFFFFu},
             {0x2C, "ARR", 0xFFFFFFFFu, 0xFFFFFFFFu},
             {0x34, "CCR1", 0, 0xFFFFFFFFu},
             {0x38, "CCR2", 0, 0xFFFFFFFFu},
             {0x3C, "CCR3", 0, 0xFFFFFFFFu},
             {0x40, "CCR4", 0, 0xFFFFFFFFu},
             {0x48, "DCR", 0, 0x1F1Fu},
             {0x4C, "DMAR", 0, 0xFFFFFFFFu},
             {0x60, "AF1", 0, 0xFFFFFFFFu},
             {0x64, "AF2", 0, 0xFFFFFFFFu},
             {0x68, "TISEL", 0, 0xFFFFFFFFu}}) {}

unsigned __int128 GeneralTimer::ticks_between(Picoseconds from, Picoseconds to) const {
  if (to <= from || hz_ == 0) return 0;
  // The firmware polls the counter; since the last write of CNT the product mostly
  // fits in 64 bits, where the division is several times cheaper.
  std::uint64_t product;
  if (psc_ <= 0xFFFFu && !__builtin_mul_overflow(std::uint64_t{to - from}, std::uint64_t{hz_}, &product))
    return product / ((std::uint64_t{psc_} + 1) * kSecond);
  return static_cast<unsigned __int128>(to - from) * hz_ / (static_cast<unsigned __int128>(psc_ + 1) * kSecond);
}

// Count now, handling overflows since the base (each is an update event).
std::uint32_t GeneralTimer::count_now() {
  if (!running()) return base_count_;
  const Picoseconds now = clock_.now();
  for (int guard = 0; guard < 64; ++guard) {
    const unsigned __int128 ticks = ticks_between(base_time_, now);
    const unsigned __int128 to_overflow = static_cast<unsigned __int128>(arr_) - base_count_ + 1;
    if (ticks < to_overflow) return base_count_ + static_cast<std::uint32_t>(ticks);
    // Move the base to the overflow, where the preloads take effect.
    const unsigned __int128 ps = (to_overflow * (psc_ + 1) * kSecond + hz_ - 1) / hz_;
    base_time_ += static_cast<Picoseconds>(ps);
    base_count_ = 0;
    update_event();
  }
  return base_count_;
}

void GeneralTimer::rebase(std::uint32_t count) {
  base_count_ = count;
  base_time_ = clock_.now();
  hz_ = kernel_hz_ ? kernel_hz_() : 0;
  ++generation_;
  schedule_overflow();
}

void GeneralTimer::clock_changed() { rebase(count_now()); }

void GeneralTimer::update_event() {
  if (regs_.get(kCr1) & kUdis) return;
  psc_ = regs_.get(kPsc);
  arr_ = regs_.get(kArr);
  regs_.set(kSr, regs_.get(kSr) | kUif);
  update_irq();
}

void GeneralTimer::schedule_overflow() {
  if (!running() || !(regs_.get(kDier) & kUie) || hz_ == 0) return;
  const unsigned __int128 to_overflow = static_cast<unsigned __int128>(arr_) - base_count_ + 1;
  const unsigned __int128 ps = (to_overflow * (psc_ + 1) * kSecond + hz_ - 1) / hz_;
  const std::uint64_t generation = generation_;
  queue_.at(base_time_ + static_cast<Picoseconds>(ps), [this, generation] {
    if (generation != generation_) return;
    count_now();
    ++generation_;
    schedule_overflow();
  });
}

void GeneralTimer::update_irq() {
  nvic_.set_irq_level(irq_, (regs_.get(kSr) & kUif) && (regs_.get(kDier) & kUie));
}

std::optional<std::uint32_t> GeneralTimer::read(std::uint32_t offset, unsigned) {
  if (!regs_.has(offset)) return std::nullopt;
  if (offset == kCnt) return count_now();
  if (offset == kSr) count_now();  // overflows up to now
  return regs_.get(offset);
}

bool GeneralTimer::write(std::uint32_t offset, unsigned, std::uint32_t value) {
  if (!regs_.has(offset)) return false;
  switch (offset) {
    case kCr1: {
      const std::uint32_t count = count_now();
      regs_.write(kCr1, value);
      if (value & (kOpm | kDir | kCms))
        diagnostics_.violation(clock_.now(), fmt::format("{}: one-pulse, down and centre-aligned counting are not "
                                                         "modelled",
                                                         name_));
      if (!(regs_.get(kCr1) & kArpe)) arr_ = regs_.get(kArr);
      rebase(count);
      break;
    }
    case kCnt: rebase(value); break;
    case kArr:
      regs_.write(kArr, value);
      if (!(regs_.get(kCr1) & kArpe)) {
        const std::uint32_t count = count_now();
        arr_ = value;
        rebase(count);
      }
      break;
    case kEgr:
      if (value & kUg) {
        // Re-initialises the counter and loads the preloads; UIF unless URS.
        const bool urs = regs_.get(kCr1) & kUrs;
        psc_ = regs_.get(kPsc);
        arr_ = regs_.get(kArr);
        if (!urs && !(regs_.get(kCr1) & kUdis)) regs_.set(kSr, regs_.get(kSr) | kUif);
        rebase(0);
        update_irq();
      }
      if (value & ~kUg)
        diagnostics_.violation(clock_.now(), fmt::format("{}: capture/compare and trigger events are not modelled",
                                                         name_));
      break;
    case kSr:
      regs_.set(kSr, regs_.get(kSr) & value);  // write 0 to clear
      update_irq();
      break;
    case kDier:
      regs_.write(kDier, value);
      if (value & ~kUie)
        diagnostics_.violation(clock_.now(), fmt::format("{}: only the update interrupt is modelled", name_));
      update_irq();
      ++generation_;
      schedule_overflow();
      break;
    case 0x08:
      regs_.write(offset, value);
      if (value & 0x00014007u)
        diagnostics_.violation(clock_.now(), fmt::format("{}: slave modes and the external clock are not modelled",
                                                         name_));
      break;
    case 0x20:
      regs_.write(offset, value);
      if (value & 0x1111u)
        diagnostics_.violation(clock_.now(), fmt::format("{}: capture/compare channels are not modelled", name_));
      break;
    default: regs_.write(offset, value); break;
  }
  return true;
}

}  // namespace emu
