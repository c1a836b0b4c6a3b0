// Words shared in the atomic form. A plain word the interrupt reaches through
// std::atomic_ref and the loop reads plainly is as unguarded as a plain counter:
// the rule must name it. The word reached through std::atomic_ref on both sides
// and the std::atomic member of a structure pass.
#include <atomic>
#include <cstdint>

namespace {
std::uint32_t frames_counted;
std::uint32_t frames_torn;
struct Reception {
  std::atomic<std::uint8_t> newest;
};
Reception reception;
}  // namespace

extern "C" void DMA1_Stream0_IRQHandler() {
  const std::atomic_ref count(frames_counted);
  count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  std::atomic_ref(frames_torn).store(1, std::memory_order_release);
  reception.newest.store(1, std::memory_order_release);
}

int main() {
  std::uint32_t last = 0;
  for (;;) {
    if (std::atomic_ref(frames_counted).load(std::memory_order_acquire) != last) last = frames_torn;
    if (reception.newest.load(std::memory_order_acquire) != 0) last = 0;
  }
}
