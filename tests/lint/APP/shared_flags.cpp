// A frame counter that the interrupt bumps and the loop polls, declared
// without volatile: the optimiser may keep it in a register, and the loop
// waits for ever. The rule on shared variables must name it; the volatile
// flag beside it, the volatile member of a structure and the buffer behind the
// counter pass.
#include <cstdint>

namespace {
std::uint32_t frames_seen;
volatile bool gate_open;
std::uint8_t frame[16];
struct Reception {
  volatile std::uint8_t newest;
};
Reception reception;
}  // namespace

extern "C" void DMA1_Stream0_IRQHandler() {
  frame[0] = 1;
  frames_seen = frames_seen + 1;
  gate_open = false;
  reception.newest = 1;
}

int main() {
  std::uint32_t last = 0;
  for (;;) {
    if (frames_seen != last && !gate_open) last = frames_seen;
    if (frame[0] != 0) gate_open = true;
    if (reception.newest != 0) frame[1] = 0;
  }
}
