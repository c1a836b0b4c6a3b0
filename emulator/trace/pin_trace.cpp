#include "pin_trace.h"

#include <cmath>
#include <iterator>

namespace emu {

namespace {
// Longer than any character at the slowest rate we trace (1200 baud, 11 bits).
constexpr Picoseconds kHoldBack = 20 * kMillisecond;
}  // namespace

PinTrace::~PinTrace() { finish(); }

bool PinTrace::open(const std::string& path, const std::array<bool, kCount>& initial) {
  for (unsigned s = 0; s < kCount; ++s) vcd_.add_signal(kNames[s], initial[s]);
  open_ = vcd_.open(path);
  return open_;
}

void PinTrace::add(Picoseconds when, Signal signal, bool high) {
  const Change change{base_ + when, signal, high};
  auto at = pending_.end();
  while (at != pending_.begin() && std::prev(at)->when > change.when) --at;
  pending_.insert(at, change);
}

void PinTrace::flush_before(Picoseconds when) {
  while (!pending_.empty() && pending_.front().when < when) {
    const Change& c = pending_.front();
    vcd_.change(c.when, c.signal, c.high);
    pending_.pop_front();
  }
}

void PinTrace::level(Signal signal, bool high) {
  if (!open_) return;
  const Picoseconds t = now();
  add(t, signal, high);
  if (base_ + t > kHoldBack) flush_before(base_ + t - kHoldBack);
}

void PinTrace::character(Signal signal, const SerialCharacter& c) {
  if (!open_ || c.format.bit_ps <= 0) return;
  const auto edge = [&](unsigned bit) { return c.start + static_cast<Picoseconds>(std::llround(bit * c.format.bit_ps)); };
  add(c.start, signal, false);
  for (unsigned bit = 1; bit <= c.format.word_bits; ++bit) add(edge(bit), signal, (c.word >> (bit - 1)) & 1u);
  add(edge(c.format.word_bits + 1), signal, true);  // stop bits, then idle
  level(signal, true);                               // moves the held-back window on
}

void PinTrace::finish() {
  if (!open_) return;
  const Picoseconds end = base_ + now();
  flush_before(~Picoseconds{0});
  vcd_.close(end);
  open_ = false;
}

}  // namespace emu
