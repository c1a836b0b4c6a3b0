// The sensor link's frame gate: USART2's enable bit (UE), opened by a falling edge
// on PA0 and by an integration-time command, closed when a frame is complete.
//
// Contexts: sensor_gate::edge runs in the EXTI0 interrupt, sensor_gate::frame_complete
// in the DMA1 Stream 0 interrupt (both at one priority: neither pre-empts the
// other), the rest in loop context. When an edge and the completion of the frame
// before it are pending together, the edge runs first (lower interrupt number): it
// finds the transfer finished but not yet handled, and the completion that follows
// must then leave the gate open for the frame that edge announced. The flags and
// edge counts are atomic words (sensor_gate.cpp says which order each access takes).
#pragma once

#include <atomic>
#include <cstdint>

#include "shared_word.h"

namespace sensor_gate {

// What an edge asks of the sensor link.
enum class Edge : std::uint8_t {
  kIgnored,       // the link is not armed yet
  kOpened,        // the gate is open for the frame the edge announces
  kRestartFrame,  // bytes of an earlier, broken frame are in: restart the reception, then the gate is open
};

// Power-up state: not armed, no command going out, no edge counted.
void reset();

// Closes the gate (whatever the module sent since the UART came up is dropped),
// before the reception is armed; arm, once it is, lets edges count.
void close();
void arm();

namespace detail {
// Written by the loop (reset, arm), read by the interrupts and by the loop's every
// pass (sensor_link::keep_reception_armed): in the header, so that armed() inlines.
extern std::atomic<bool> link_armed;
}  // namespace detail
[[nodiscard]] inline bool armed() { return shared_word::load_acquire(detail::link_armed); }

// A falling edge on the gate line.
[[nodiscard]] Edge edge();

// A frame is complete (before the next reception is armed): closes the gate unless
// an edge for the next frame has already come, or a command is going out.
void frame_complete();

// A reception ended by an error: its torn frame is dropped, the gate closes.
void reception_failed();

// Bracket an integration-time command: the gate opens and no completion closes it
// until the command is out.
void command_begin();
void command_end();

// Gate edges seen since the link was armed (wraps). The frame that the last
// completion delivered began at edge completed_frame_edge(); a frame
// opened by a command without an edge keeps the number of the edge before it.
// Written by the interrupts before the frame count moves.
[[nodiscard]] std::uint32_t edges();
[[nodiscard]] std::uint32_t completed_frame_edge();

}  // namespace sensor_gate
