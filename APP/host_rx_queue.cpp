#include "host_rx_queue.h"

#include <algorithm>

namespace {
constexpr auto kRelaxed = std::memory_order_relaxed;
}  // namespace

void HostRxQueue::reset() {
  shared_word::store_release(write_, 0);
  shared_word::store_release(read_, 0);
  shared_word::store_release(last_arrival_ms_, 0);
  shared_word::store_release(dropped_, 0);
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
  if (distance(shared_word::load_acquire(read_), w) < capacity()) {
    storage_[slot(w)] = byte;
    shared_word::store_release(write_, advance(w, 1));  // the byte is in place before it is counted
    result = PushResult::kStored;
  } else {
    shared_word::store_release(dropped_, dropped_.load(kRelaxed) + 1);
  }
  shared_word::store_release(last_arrival_ms_, now_ms);  // a dropped byte is line activity too
  return result;
}

std::uint16_t HostRxQueue::size() const { return distance(read_.load(kRelaxed), shared_word::load_acquire(write_)); }

std::uint16_t HostRxQueue::pop(std::span<std::uint8_t> out) {
  const std::uint16_t w = shared_word::load_acquire(write_);  // the bytes counted are in place
  std::uint16_t r = read_.load(kRelaxed);
  const auto n = static_cast<std::uint16_t>(std::min<std::size_t>(distance(r, w), out.size()));
  for (std::uint16_t i = 0; i < n; ++i) {
    out[i] = storage_[slot(r)];
    r = advance(r, 1);
  }
  shared_word::store_release(read_, r);  // read out before the slots are handed back
  return n;
}

void HostRxQueue::discard_all() { shared_word::store_release(read_, shared_word::load_acquire(write_)); }
