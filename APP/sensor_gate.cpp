#include "sensor_gate.h"

#include <atomic>

#include "board_handles.h"
#include "frame_format.h"

namespace {

// Every variable here is an atomic word. A store that the other context reads is a
// release, a load of what the other context stored an acquire. What only the gate
// interrupts share among themselves is relaxed: they never run concurrently, and
// the loop writes it only before the link is armed, which link_armed's release
// orders. The signal fences order a flag against USART2's registers, which both
// contexts write, within this core.
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<std::uint32_t>::is_always_lock_free);

// Written by the loop, read by the interrupts.
std::atomic<bool> link_armed;         // edges count from sensor_gate::arm on
std::atomic<bool> command_in_flight;  // an integration-time command is going out: keep UE set

// Written by the two gate interrupts (one priority: never concurrently), and by the
// loop only while the link is not armed (reset, close).
std::atomic<bool> next_frame_gated;  // an edge came between a frame's last byte and its completion
std::atomic<std::uint32_t> edge_count;
std::atomic<std::uint32_t> opening_edge;    // the edge that opened the frame being received
std::atomic<std::uint32_t> completed_edge;  // ... and of the frame last completed

constexpr auto kAcquire = std::memory_order_acquire;
constexpr auto kRelease = std::memory_order_release;
constexpr auto kRelaxed = std::memory_order_relaxed;

void open_gate() { USART2->CR1 = USART2->CR1 | USART_CR1_UE; }

// Clearing UE stops reception until the next gate edge, and would cut short an
// integration-time command: while one goes out, the gate stays open.
void close_gate() {
  if (!command_in_flight.load(kAcquire)) USART2->CR1 = USART2->CR1 & ~USART_CR1_UE;
}

// Bytes remaining in the armed reception; SENSOR_FRAME_BYTES when nothing is armed.
std::uint32_t bytes_remaining() {
  if (huart2.RxState != HAL_UART_STATE_BUSY_RX || huart2.hdmarx == nullptr) return SENSOR_FRAME_BYTES;
  return huart2.hdmarx->Instance->NDTR;
}

}  // namespace

namespace sensor_gate {

void reset() {
  link_armed.store(false, kRelease);
  command_in_flight.store(false, kRelease);
  next_frame_gated.store(false, kRelease);
  edge_count.store(0, kRelease);
  opening_edge.store(0, kRelease);
  completed_edge.store(0, kRelease);
}

void close() {
  next_frame_gated.store(false, kRelease);
  USART2->CR1 = USART2->CR1 & ~USART_CR1_UE;
}

void arm() {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  link_armed.store(true, kRelease);
}

bool armed() { return link_armed.load(kAcquire); }

Edge edge() {
  if (!link_armed.load(kAcquire)) return Edge::kIgnored;  // the UART may not even be set up yet
  const std::uint32_t this_edge = edge_count.load(kRelaxed) + 1;
  edge_count.store(this_edge, kRelease);
  const std::uint32_t remaining = bytes_remaining();
  if (remaining == 0) {
    // The last byte is in, its completion still pending behind this interrupt: the
    // edge belongs to the next frame. UE is still set; the completion keeps it so.
    next_frame_gated.store(true, kRelaxed);
    return Edge::kOpened;
  }
  opening_edge.store(this_edge, kRelaxed);
  open_gate();
  // Every delivered frame begins at a gate edge: one that finds a frame partly
  // received starts the reception over.
  return remaining != SENSOR_FRAME_BYTES ? Edge::kRestartFrame : Edge::kOpened;
}

void frame_complete() {
  completed_edge.store(opening_edge.load(kRelaxed), kRelease);
  if (next_frame_gated.load(kRelaxed)) {
    next_frame_gated.store(false, kRelaxed);
    opening_edge.store(edge_count.load(kRelaxed), kRelaxed);
    return;  // the gate stays open: the next frame's first byte is at most a byte time away
  }
  close_gate();
}

void reception_failed() {
  next_frame_gated.store(false, kRelaxed);
  close_gate();  // the torn frame is dropped; the next gate edge starts a whole one
}

void command_begin() {
  command_in_flight.store(true, kRelease);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  open_gate();
}

void command_end() {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  command_in_flight.store(false, kRelease);
}

std::uint32_t edges() { return edge_count.load(kAcquire); }

std::uint32_t completed_frame_edge() { return completed_edge.load(kAcquire); }

}  // namespace sensor_gate
