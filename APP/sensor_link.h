// The sensor link's reception: the two buffers the receive DMA fills in turn, the
// frame counts, and keeping the reception armed. The frame gate (USART2's UE) is
// sensor_gate's; this unit re-arms the DMA around it.
//
// Who writes what.
// - DMA1 Stream 0 interrupt (frame complete, sensor_link::on_frame_complete): hands
//   the filled buffer over as the newest frame (Receive_Data_Buffer()), re-arms the
//   DMA into the other buffer, then raises Receive_Data_Count. The loop copies the
//   frame and keeps the copy only if the count did not move meanwhile
//   (copy_while_count_moves): a buffer is filled again only after the next completion.
// - USART2 error and EXTI0 (frame gate) interrupts re-arm a reception that an error
//   ended or an edge found torn; the loop re-arms one whose re-arm was refused while it
//   held the handle's lock for an integration-time command.
// - Last_Receive_Data_Count is the loop's alone.
// The three interrupts share one priority: none pre-empts another. Every word both
// contexts use is atomic, stored with release and loaded with acquire by the other
// context. Receive_Data_Count stays a plain 32-bit word, which the emulator and a
// debugger read and write by its name, and is only ever reached through
// std::atomic_ref (frames_received(), copy_while_count_moves).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "frame_format.h"
#include "shared_word.h"

// The receive DMA fills the two buffers in turn, byte for byte: the values lie where
// the frame has them, after its unused leading bytes, so a completed buffer is the
// processed frame as it stands and the interrupt copies nothing. Value 514, which the
// sensor does not send, is never written and stays 0.
struct SensorRxBuffer {
  std::array<std::uint16_t, SENSOR_FRAME_SKIP / 2> skipped;
  std::array<std::uint16_t, PIXEL_COUNT> values;
};
extern std::array<SensorRxBuffer, 2> USART2_RX_Buffer;
// The newest frame received: the buffer the last completion handed over.
[[nodiscard]] const std::array<std::uint16_t, PIXEL_COUNT>& Receive_Data_Buffer();
extern std::uint32_t Receive_Data_Count;       // frames received, wraps; raised after the hand-over
extern std::uint32_t Last_Receive_Data_Count;  // count when the loop last took one
static_assert(std::atomic_ref<std::uint32_t>::is_always_lock_free);

// Gate closed, reception armed for one frame.
void Communication_Init();
// Bracket an integration-time command: Begin opens the gate (UE) and keeps a frame
// completion from closing it until End; End re-arms a reception the command's hold on
// the handle made the completion fail to re-arm.
void Sensor_Command_Begin();
void Sensor_Command_End();

namespace sensor_link {

// Power-up: both buffers zero, the newest one the second (as the frame before the
// first), the counts 0. Before the reception is armed.
void reset();

// Loop context: a reception left idle (its re-arm refused, or refused after a DMA
// error) is armed again.
void keep_reception_armed();
// Frames received so far (wraps), as the last completion left the count.
[[nodiscard]] inline std::uint32_t frames_received() {
  return shared_word::load_acquire(std::atomic_ref(Receive_Data_Count));
}
// Loop context: a frame completed that the loop has not taken.
[[nodiscard]] inline bool frame_waiting() { return frames_received() != Last_Receive_Data_Count; }

// Interrupt context: the frame is complete, a DMA transfer error ended the reception,
// a falling edge came on the gate line.
void on_frame_complete();
void on_reception_error();
void on_gate_edge();

}  // namespace sensor_link

// Runs `copy` until a copy ran start to end without `count` moving (the writer changes
// its data first and the count after), and returns the count that copy belongs to.
// A frame takes 11 ms on the line and the copy about a microsecond, so a second copy
// is the most that is ever needed.
// The count's acquire orders the copy after the writer's data; the fence keeps the
// copy's reads before the second look at the count.
template <typename Copy>
std::uint32_t copy_while_count_moves(std::atomic_ref<std::uint32_t> count, Copy&& copy) {
  std::uint32_t before = shared_word::load_acquire(count);
  for (;;) {
    copy();
    std::atomic_signal_fence(std::memory_order_acquire);
    const std::uint32_t after = count.load(std::memory_order_relaxed);
    if (after == before) return after;
    before = after;
  }
}
