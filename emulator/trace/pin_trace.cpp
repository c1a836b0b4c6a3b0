#include "pin_trace.h"

#include <iterator>

#include "stm32h7/usart.h"

namespace emu {

namespace {
// Longer than any character at the slowest rate we trace (1200 baud, 11 bits).
constexpr Picoseconds kHoldBack = 20 * kMillisecond;
constexpr std::uint32_t kCr1 = 0x00;
constexpr std::uint32_t kM0 = 1u << 12, kM1 = 1u << 28, kPce = 1u << 10, kPs = 1u << 9;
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

void PinTrace::character(Signal signal, const Character& c) {
  if (!open_ || c.bit == 0) return;
  add(c.start, signal, false);
  unsigned ones = 0;
  unsigned bit = 1;
  for (; bit <= c.data_bits; ++bit) {
    const bool one = (c.data >> (bit - 1)) & 1u;
    ones += one;
    add(c.start + bit * c.bit, signal, one);
  }
  if (c.parity != Character::Parity::None) {
    const bool odd_ones = ones % 2 != 0;
    add(c.start + bit * c.bit, signal, c.parity == Character::Parity::Even ? odd_ones : !odd_ones);
    ++bit;
  }
  add(c.start + bit * c.bit, signal, true);  // stop bit, then idle
  level(signal, true);                        // moves the held-back window on
}

void PinTrace::finish() {
  if (!open_) return;
  const Picoseconds end = base_ + now();
  flush_before(~Picoseconds{0});
  vcd_.close(end);
  open_ = false;
}

void UsartTxTap::byte_from_chip(std::uint8_t byte) {
  const std::uint32_t cr1 = usart_.read(kCr1, 4).value_or(0);
  PinTrace::Character c;
  const unsigned word = (cr1 & kM1) ? 7 : (cr1 & kM0) ? 9 : 8;
  c.parity = !(cr1 & kPce) ? PinTrace::Character::Parity::None
             : (cr1 & kPs) ? PinTrace::Character::Parity::Odd
                           : PinTrace::Character::Parity::Even;
  c.data_bits = c.parity == PinTrace::Character::Parity::None ? word : word - 1;
  c.data = byte;
  c.bit = usart_.bit_time();
  const Picoseconds frame = usart_.frame_time(), now = trace_.now();
  c.start = now > frame ? now - frame : 0;
  trace_.character(signal_, c);
  device_.byte_from_chip(byte);
}

void UsartRxTap::byte_to_chip(std::uint8_t byte, Picoseconds start_time) {
  PinTrace::Character c;
  c.start = start_time;
  c.data = byte;
  const Picoseconds now = trace_.now();
  c.bit = now > start_time ? (now - start_time) / 10 : 0;
  trace_.character(signal_, c);
  usart_.byte_to_chip(byte, start_time);
}

}  // namespace emu
