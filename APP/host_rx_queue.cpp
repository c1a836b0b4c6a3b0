#include "host_rx_queue.h"

#include <algorithm>

namespace {
constexpr auto kAcquire = std::memory_order_acquire;
constexpr auto kRelease = std::memory_order_release;
constexpr auto kRelaxed = std::memory_order_relaxed;
}  // namespace

void HostRxQueue::reset() {
  write_.store(0, kRelease);
  read_.store(0, kRelease);
  last_arrival_ms_.store(0, kRelease);
  dropped_.store(0, kRelease);
}

std::uint16_t HostRxQueue::distance(std::uint16_t from, std::uint16_t to) const {
  const auto wrap = static_cast<std::uint16_t>(2 * capacity());
  return static_cast<std::uint16_t>(to >= from ? to - from : to + wrap - from);
}

std::uint16_t HostRxQueue::advance(std::uint16_t position, std::uint16_t by) const {
  const auto wrap = static_cast<std::uint16_t>(2 * capacity());
  const auto next = static_cast<std::uint32_t>(position) + by;
  return static_cast<std::uint16_t>(next >= wrap ? next - wrap : next);
}

std::uint16_t HostRxQueue::slot(std::uint16_t position) const {
  return static_cast<std::uint16_t>(position >= capacity() ? position - capacity() : position);
}

HostRxQueue::PushResult HostRxQueue::push(std::uint8_t byte, std::uint32_t now_ms) {
  const std::uint16_t w = write_.load(kRelaxed);
  PushResult result = PushResult::kFull;
  if (distance(read_.load(kAcquire), w) < capacity()) {
    storage_[slot(w)] = byte;
    write_.store(advance(w, 1), kRelease);  // the byte is in place before it is counted
    result = PushResult::kStored;
  } else {
    dropped_.store(dropped_.load(kRelaxed) + 1, kRelease);
  }
  last_arrival_ms_.store(now_ms, kRelease);  // a dropped byte is line activity too
  return result;
}

std::uint16_t HostRxQueue::size() const { return distance(read_.load(kRelaxed), write_.load(kAcquire)); }

std::uint16_t HostRxQueue::pop(std::span<std::uint8_t> out) {
  const std::uint16_t w = write_.load(kAcquire);  // the bytes counted are in place
  std::uint16_t r = read_.load(kRelaxed);
  const auto n = static_cast<std::uint16_t>(std::min<std::size_t>(distance(r, w), out.size()));
  for (std::uint16_t i = 0; i < n; ++i) {
    out[i] = storage_[slot(r)];
    r = advance(r, 1);
  }
  read_.store(r, kRelease);  // read out before the slots are handed back
  return n;
}

void HostRxQueue::discard_all() { read_.store(write_.load(kAcquire), kRelease); }
