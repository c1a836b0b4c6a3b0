#include "host_rx_queue.h"

#include <algorithm>

void HostRxQueue::reset() {
  write_ = 0;
  read_ = 0;
  last_arrival_ms_ = 0;
  dropped_ = 0;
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
  const std::uint16_t w = write_;
  PushResult result = PushResult::kFull;
  if (distance(read_, w) < capacity()) {
    storage_[slot(w)] = byte;
    std::atomic_signal_fence(std::memory_order_release);  // the byte is in place before it is counted
    write_ = advance(w, 1);
    result = PushResult::kStored;
  } else {
    dropped_ = dropped_ + 1;
  }
  last_arrival_ms_ = now_ms;  // a dropped byte is line activity too
  return result;
}

std::uint16_t HostRxQueue::size() const { return distance(read_, write_); }

std::uint16_t HostRxQueue::pop(std::span<std::uint8_t> out) {
  const std::uint16_t w = write_;
  std::atomic_signal_fence(std::memory_order_acquire);  // the bytes counted are in place
  std::uint16_t r = read_;
  const auto n = static_cast<std::uint16_t>(std::min<std::size_t>(distance(r, w), out.size()));
  for (std::uint16_t i = 0; i < n; ++i) {
    out[i] = storage_[slot(r)];
    r = advance(r, 1);
  }
  std::atomic_signal_fence(std::memory_order_release);  // read out before the slots are handed back
  read_ = r;
  return n;
}

void HostRxQueue::discard_all() { read_ = write_; }
