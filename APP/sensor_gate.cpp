#include "sensor_gate.h"

#include <atomic>

#include "board_handles.h"
#include "frame_format.h"
#include "shared_word.h"

namespace {

// Every variable here is an atomic word. A store that the other context reads is a
// release, a load of what the other context stored an acquire. What only the gate
// interrupts share among themselves is relaxed: they never run concurrently, and
// the loop writes it only before the link is armed, which link_armed's release
// orders. The signal fences order a flag against USART2's registers, which both
// contexts write, within this core.
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<std::uint32_t>::is_always_lock_free);

// Written by the loop, read by the interrupts. link_armed (sensor_gate::detail, edges
// count from sensor_gate::arm on) is beside them in the header.
using sensor_gate::detail::link_armed;
std::atomic<bool> command_in_flight;  // an integration-time command is going out: keep UE set

// Written by the two gate interrupts (one priority: never concurrently), and by the
// loop only while the link is not armed (reset, close).
std::atomic<bool> next_frame_gated;  // an edge came between a frame's last byte and its completion
std::atomic<std::uint32_t> edge_count;
std::atomic<std::uint32_t> opening_edge;    // the edge that opened the frame being received
std::atomic<std::uint32_t> completed_edge;  // ... and of the frame last completed

constexpr auto kRelaxed = std::memory_order_relaxed;

void open_gate() { USART2->CR1 = USART2->CR1 | USART_CR1_UE; }

// Clearing UE stops reception until the next gate edge, and would cut short an
// integration-time command: while one goes out, the gate stays open.
void close_gate() {
  if (!shared_word::load_acquire(command_in_flight)) USART2->CR1 = USART2->CR1 & ~USART_CR1_UE;
}

// Bytes remaining in the armed reception; SENSOR_FRAME_BYTES when nothing is armed.
std::uint32_t bytes_remaining() {
  if (huart2.RxState != HAL_UART_STATE_BUSY_RX || huart2.hdmarx == nullptr) return SENSOR_FRAME_BYTES;
  return huart2.hdmarx->Instance->NDTR;
}

}  // namespace

namespace sensor_gate {

constinit std::atomic<bool> detail::link_armed{false};

void reset() {
  shared_word::store_release(link_armed, false);
  shared_word::store_release(command_in_flight, false);
  shared_word::store_release(next_frame_gated, false);
  shared_word::store_release(edge_count, 0);
  shared_word::store_release(opening_edge, 0);
  shared_word::store_release(completed_edge, 0);
}

void close() {
  shared_word::store_release(next_frame_gated, false);
  USART2->CR1 = USART2->CR1 & ~USART_CR1_UE;
}

void arm() {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  shared_word::store_release(link_armed, true);
}

Edge edge() {
  if (!shared_word::load_acquire(link_armed)) return Edge::kIgnored;  // the UART may not even be set up yet
  const std::uint32_t this_edge = edge_count.load(kRelaxed) + 1;
  shared_word::store_release(edge_count, this_edge);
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
  shared_word::store_release(completed_edge, opening_edge.load(kRelaxed));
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
  shared_word::store_release(command_in_flight, true);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  open_gate();
}

void command_end() {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  shared_word::store_release(command_in_flight, false);
}

std::uint32_t edges() { return shared_word::load_acquire(edge_count); }

std::uint32_t completed_frame_edge() { return shared_word::load_acquire(completed_edge); }

}  // namespace sensor_gate
