// The reception queue between the USART1 interrupt and the loop, on its own: against a
// plain reference queue, with guard bytes round its storage.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <random>
#include <vector>

#include "host_rx_queue.h"

namespace {

constexpr std::size_t GUARD = 16;
constexpr std::uint8_t GUARD_BYTE = 0xA5;

// Queue storage of `capacity` bytes with guard bytes on both sides.
struct GuardedStorage {
  explicit GuardedStorage(std::size_t capacity) : bytes(capacity + 2 * GUARD, GUARD_BYTE), capacity(capacity) {}
  std::span<std::uint8_t> storage() { return std::span(bytes).subspan(GUARD, capacity); }
  bool guards_intact() const {
    const auto untouched = [](auto first, auto last) {
      return std::all_of(first, last, [](std::uint8_t b) { return b == GUARD_BYTE; });
    };
    return untouched(bytes.begin(), bytes.begin() + GUARD) && untouched(bytes.end() - GUARD, bytes.end());
  }
  std::vector<std::uint8_t> bytes;
  std::size_t capacity;
};

TEST(HostRxQueue, BehavesAsAFifoThatDropsOnlyWhatFindsItFull) {
  // Pushes (the interrupt) and pops (the loop) interleave at random, in bursts larger
  // than the queue and pops of every size, long enough for the positions to wrap
  // many times.
  for (const std::size_t capacity : {1u, 7u, 200u}) {
    SCOPED_TRACE(capacity);
    GuardedStorage guarded(capacity);
    volatile std::uint16_t write_position = 0;
    HostRxQueue queue(guarded.storage(), write_position);
    queue.reset();

    std::deque<std::uint8_t> reference;
    std::uint32_t reference_dropped = 0;
    std::mt19937 random(static_cast<unsigned>(capacity));
    std::uint8_t next_byte = 0;
    std::vector<std::uint8_t> out(capacity + 3);
    for (int round = 0; round < 20000; ++round) {
      const auto pushes = std::uniform_int_distribution<std::size_t>(0, capacity + 2)(random);
      for (std::size_t i = 0; i < pushes; ++i, ++next_byte) {
        const bool fits = reference.size() < capacity;
        ASSERT_EQ(queue.push(next_byte, static_cast<std::uint32_t>(round)),
                  fits ? HostRxQueue::PushResult::kStored : HostRxQueue::PushResult::kFull);
        if (fits) {
          reference.push_back(next_byte);
        } else {
          ++reference_dropped;
        }
      }
      ASSERT_EQ(queue.size(), reference.size());
      const auto want = std::uniform_int_distribution<std::size_t>(0, out.size())(random);
      const std::uint16_t got = queue.pop(std::span(out).first(want));
      ASSERT_EQ(got, std::min(want, reference.size()));
      for (std::uint16_t i = 0; i < got; ++i) {
        ASSERT_EQ(out[i], reference.front()) << "round " << round;
        reference.pop_front();
      }
    }
    EXPECT_EQ(queue.dropped(), reference_dropped);
    EXPECT_TRUE(guarded.guards_intact());
  }
}

TEST(HostRxQueue, DiscardKeepsWhatComesAfterItAndEveryArrivalIsStamped) {
  GuardedStorage guarded(4);
  volatile std::uint16_t write_position = 0;
  HostRxQueue queue(guarded.storage(), write_position);
  queue.reset();
  for (std::uint8_t b = 1; b <= 3; ++b) (void)queue.push(b, 10);
  queue.discard_all();
  EXPECT_TRUE(queue.empty());
  (void)queue.push(7, 11);
  for (std::uint8_t b = 8; b <= 11; ++b) (void)queue.push(b, 12);  // the last one finds it full
  EXPECT_EQ(queue.dropped(), 1u);
  EXPECT_EQ(queue.last_arrival_ms(), 12u) << "a dropped byte is an arrival too";
  std::array<std::uint8_t, 8> out{};
  ASSERT_EQ(queue.pop(out), 4);
  EXPECT_EQ((std::array<std::uint8_t, 4>{out[0], out[1], out[2], out[3]}), (std::array<std::uint8_t, 4>{7, 8, 9, 10}));
  EXPECT_TRUE(guarded.guards_intact());
}

}  // namespace
