// The reception queue between the USART1 interrupt and the loop, on its own: against a
// plain reference queue, with guard bytes round its storage.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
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
    std::atomic<std::uint16_t> write_position{0};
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
  std::atomic<std::uint16_t> write_position{0};
  HostRxQueue queue(guarded.storage(), write_position);
  queue.reset();
  for (std::uint8_t b = 1; b <= 3; ++b) (void)queue.push(b, 10);
  queue.discard_all();
  EXPECT_TRUE(queue.empty());
  (void)queue.push(7, 11);
  for (std::uint8_t b = 8; b <= 10; ++b) (void)queue.push(b, 12);
  (void)queue.push(11, 13);  // finds it full
  EXPECT_EQ(queue.dropped(), 1u);
  EXPECT_EQ(queue.last_arrival_ms(), 13u) << "a dropped byte is an arrival too";
  std::array<std::uint8_t, 8> out{};
  ASSERT_EQ(queue.pop(out), 4);
  EXPECT_EQ((std::array<std::uint8_t, 4>{out[0], out[1], out[2], out[3]}), (std::array<std::uint8_t, 4>{7, 8, 9, 10}));
  EXPECT_TRUE(guarded.guards_intact());
}

// Storage on a page of its own that the loop finds unreadable: the fault its first read
// of a queued byte raises plays the USART1 interrupt, which stores one more byte at that
// instant; then the page is readable and the read goes on.
class InterruptAtFirstRead {
 public:
  explicit InterruptAtFirstRead(std::uint8_t byte) : byte_(byte) {
    page_size_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    page_ = static_cast<std::uint8_t*>(mmap(nullptr, page_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    active_ = this;
  }
  ~InterruptAtFirstRead() {
    sigaction(SIGSEGV, &previous_, nullptr);
    munmap(page_, page_size_);
    active_ = nullptr;
  }
  std::span<std::uint8_t> storage(std::size_t bytes) { return {page_, bytes}; }
  // From now on the first access to the storage interrupts `queue`.
  void arm(HostRxQueue& queue) {
    queue_ = &queue;
    struct sigaction on_fault {};
    on_fault.sa_sigaction = &InterruptAtFirstRead::fault;
    on_fault.sa_flags = SA_SIGINFO;
    sigemptyset(&on_fault.sa_mask);
    sigaction(SIGSEGV, &on_fault, &previous_);
    mprotect(page_, page_size_, PROT_NONE);
  }
  std::optional<HostRxQueue::PushResult> pushed() const { return pushed_; }

 private:
  static void fault(int, siginfo_t* info, void*) {
    InterruptAtFirstRead* self = active_;
    const auto* at = static_cast<std::uint8_t*>(info->si_addr);
    if (self == nullptr || at < self->page_ || at >= self->page_ + self->page_size_) {
      signal(SIGSEGV, SIG_DFL);  // not ours: the access faults again, as it would without us
      return;
    }
    mprotect(self->page_, self->page_size_, PROT_READ | PROT_WRITE);
    self->pushed_ = self->queue_->push(self->byte_, 0);
  }

  static inline InterruptAtFirstRead* active_ = nullptr;
  std::uint8_t byte_;
  std::size_t page_size_ = 0;
  std::uint8_t* page_ = nullptr;
  HostRxQueue* queue_ = nullptr;
  std::optional<HostRxQueue::PushResult> pushed_;
  struct sigaction previous_ {};
};

TEST(HostRxQueue, AByteStoredWhileTheLoopCopiesNeverReplacesOneNotYetCopied) {
  // The interrupt may store a byte between any two instructions of the loop's pop; here
  // it comes as pop reads the first of 200 queued bytes, the queue full. The slots are
  // handed back only once copied, so that byte finds the queue still full. (Only a host
  // test shows this order: on the chip a slot's copy and its hand-back lie a few
  // instructions apart, and a byte lands between them only by chance.)
  constexpr std::size_t kCapacity = 200;
  InterruptAtFirstRead interrupt(0xEE);
  std::atomic<std::uint16_t> write_position{0};
  HostRxQueue queue(interrupt.storage(kCapacity), write_position);
  queue.reset();
  for (std::size_t i = 0; i < kCapacity; ++i) ASSERT_EQ(queue.push(static_cast<std::uint8_t>(i), 0), HostRxQueue::PushResult::kStored);
  interrupt.arm(queue);
  std::array<std::uint8_t, kCapacity> out{};
  ASSERT_EQ(queue.pop(out), kCapacity);
  ASSERT_EQ(interrupt.pushed(), HostRxQueue::PushResult::kFull);
  for (std::size_t i = 0; i < kCapacity; ++i) ASSERT_EQ(out[i], static_cast<std::uint8_t>(i)) << "byte " << i;
}

}  // namespace
