#include "sensor_gate.h"

#include <atomic>

#include "board_handles.h"
#include "frame_format.h"

namespace {

// Written by the loop, read by the interrupts.
volatile bool link_armed;         // edges count from sensor_gate_arm on
volatile bool command_in_flight;  // an integration-time command is going out: keep UE set

// Written by the two gate interrupts only (one priority: never concurrently).
volatile bool next_frame_gated;  // an edge came between a frame's last byte and its completion
volatile std::uint32_t edges;
volatile std::uint32_t opening_edge;    // the edge that opened the frame being received
volatile std::uint32_t completed_edge;  // ... and of the frame last completed

void open_gate() { USART2->CR1 = USART2->CR1 | USART_CR1_UE; }

// Clearing UE stops reception until the next gate edge, and would cut short an
// integration-time command: while one goes out, the gate stays open.
void close_gate() {
  if (!command_in_flight) USART2->CR1 = USART2->CR1 & ~USART_CR1_UE;
}

// Bytes remaining in the armed reception; SENSOR_FRAME_BYTES when nothing is armed.
std::uint32_t bytes_remaining() {
  if (huart2.RxState != HAL_UART_STATE_BUSY_RX || huart2.hdmarx == nullptr) return SENSOR_FRAME_BYTES;
  return huart2.hdmarx->Instance->NDTR;
}

}  // namespace

void sensor_gate_reset() {
  link_armed = false;
  command_in_flight = false;
  next_frame_gated = false;
  edges = 0;
  opening_edge = 0;
  completed_edge = 0;
}

void sensor_gate_close() {
  next_frame_gated = false;
  USART2->CR1 = USART2->CR1 & ~USART_CR1_UE;
}

void sensor_gate_arm() {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  link_armed = true;
}

bool sensor_gate_armed() { return link_armed; }

SensorGateEdge sensor_gate_edge() {
  if (!link_armed) return SensorGateEdge::Ignored;  // the UART may not even be set up yet
  edges = edges + 1;
  const std::uint32_t remaining = bytes_remaining();
  if (remaining == 0) {
    // The last byte is in, its completion still pending behind this interrupt: the
    // edge belongs to the next frame. UE is still set; the completion keeps it so.
    next_frame_gated = true;
    return SensorGateEdge::Opened;
  }
  opening_edge = edges;
  open_gate();
  // Every delivered frame begins at a gate edge: one that finds a frame partly
  // received starts the reception over.
  return remaining != SENSOR_FRAME_BYTES ? SensorGateEdge::RestartFrame : SensorGateEdge::Opened;
}

void sensor_gate_frame_complete() {
  completed_edge = opening_edge;
  if (next_frame_gated) {
    next_frame_gated = false;
    opening_edge = edges;
    return;  // the gate stays open: the next frame's first byte is at most a byte time away
  }
  close_gate();
}

void sensor_gate_reception_failed() {
  next_frame_gated = false;
  close_gate();  // the torn frame is dropped; the next gate edge starts a whole one
}

void sensor_gate_command_begin() {
  command_in_flight = true;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  open_gate();
}

void sensor_gate_command_end() {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  command_in_flight = false;
}

std::uint32_t sensor_gate_edges() { return edges; }

std::uint32_t sensor_gate_completed_frame_edge() { return completed_edge; }
