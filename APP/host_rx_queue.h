// Host bytes from the USART1 interrupt to the main loop.
//
// A single-producer single-consumer queue over caller-owned storage: the interrupt
// alone advances the write position (push), the loop alone the read position (pop,
// discard_all). Neither side ever writes what the other owns, so a byte the interrupt
// stores while the loop is busy is never undone by the loop, and no interrupt is
// masked. Only a byte that finds the queue full is dropped.
//
// Positions run modulo twice the capacity: equal positions mean empty, positions a
// capacity apart mean full, so every slot is usable and a position never wraps into
// ambiguity however many bytes have passed.
//
// The positions and the producer's counts are atomic words: each side stores what it
// owns with release and loads the other side's with acquire, so the bytes are in
// place before the write position shows them, and read out before the read position
// hands their slots back (shared_word.h). A side reads its own position relaxed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "shared_word.h"

class HostRxQueue {
 public:
  enum class PushResult { kStored, kFull };
  // Positions run to twice the capacity in 16 bits.
  static constexpr std::size_t kMaxCapacity = 32767;

  // `storage` holds the bytes; `write_position` is the producer's position, kept
  // outside so that it can be a named variable of the firmware. Capacity is the
  // storage size, at most kMaxCapacity.
  constexpr HostRxQueue(std::span<std::uint8_t> storage, std::atomic<std::uint16_t>& write_position)
      : storage_(storage), write_(write_position) {}
  HostRxQueue(const HostRxQueue&) = delete;
  HostRxQueue& operator=(const HostRxQueue&) = delete;

  // Empties the queue. Only while the producer cannot run (start-up).
  void reset();

  // --- producer: the interrupt ----------------------------------------------
  // Stores the byte (then publishes it) unless the queue is full; either way the byte
  // counts as the newest arrival on the line.
  PushResult push(std::uint8_t byte, std::uint32_t now_ms);

  // --- consumer: the loop ---------------------------------------------------
  [[nodiscard]] std::uint16_t size() const;
  [[nodiscard]] bool empty() const { return size() == 0; }
  // Copies up to out.size() of the oldest bytes to `out` and releases them; returns
  // how many. A byte the producer stores meanwhile stays queued.
  std::uint16_t pop(std::span<std::uint8_t> out);
  // Releases every byte stored so far; later ones stay.
  void discard_all();
  // Tick of the newest byte's arrival. Read it after size(): a byte that comes between
  // the two reads then shows as newer, never as older, than the bytes counted.
  [[nodiscard]] std::uint32_t last_arrival_ms() const { return shared_word::load_acquire(last_arrival_ms_); }
  // Bytes dropped because the queue was full, since reset.
  [[nodiscard]] std::uint32_t dropped() const { return shared_word::load_acquire(dropped_); }

  [[nodiscard]] std::uint16_t capacity() const { return static_cast<std::uint16_t>(storage_.size()); }

 private:
  [[nodiscard]] std::uint16_t distance(std::uint16_t from, std::uint16_t to) const;
  [[nodiscard]] std::uint16_t advance(std::uint16_t position, std::uint16_t by) const;
  [[nodiscard]] std::uint16_t slot(std::uint16_t position) const;

  std::span<std::uint8_t> storage_;
  std::atomic<std::uint16_t>& write_;              // producer only
  std::atomic<std::uint16_t> read_{0};             // consumer only
  std::atomic<std::uint32_t> last_arrival_ms_{0};  // producer only
  std::atomic<std::uint32_t> dropped_{0};          // producer only
  static_assert(std::atomic<std::uint16_t>::is_always_lock_free && std::atomic<std::uint32_t>::is_always_lock_free);
};
