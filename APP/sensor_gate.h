// The sensor link's frame gate: USART2's enable bit (UE), opened by a falling edge
// on PA0 and by an integration-time command, closed when a frame is complete.
//
// Contexts: sensor_gate_edge runs in the EXTI0 interrupt, sensor_gate_frame_complete
// in the DMA1 Stream 0 interrupt (both at one priority: neither pre-empts the
// other), the rest in loop context. When an edge and the completion of the frame
// before it are pending together, the edge runs first (lower interrupt number): it
// finds the transfer finished but not yet handled, and the completion that follows
// must then leave the gate open for the frame that edge announced. The flags and
// edge counts are atomic words (sensor_gate.cpp says which order each access takes).
#pragma once

#include <cstdint>

// What an edge asks of the sensor link.
enum class SensorGateEdge : std::uint8_t {
  Ignored,        // the link is not armed yet
  Opened,         // the gate is open for the frame the edge announces
  RestartFrame,   // bytes of an earlier, broken frame are in: restart the reception, then the gate is open
};

// Power-up state: not armed, no command going out, no edge counted.
void sensor_gate_reset();

// Closes the gate (whatever the module sent since the UART came up is dropped),
// before the reception is armed; sensor_gate_arm, once it is, lets edges count.
void sensor_gate_close();
void sensor_gate_arm();
[[nodiscard]] bool sensor_gate_armed();

// A falling edge on the gate line.
[[nodiscard]] SensorGateEdge sensor_gate_edge();

// A frame is complete (before the next reception is armed): closes the gate unless
// an edge for the next frame has already come, or a command is going out.
void sensor_gate_frame_complete();

// A reception ended by an error: its torn frame is dropped, the gate closes.
void sensor_gate_reception_failed();

// Bracket an integration-time command: the gate opens and no completion closes it
// until the command is out.
void sensor_gate_command_begin();
void sensor_gate_command_end();

// Gate edges seen since the link was armed (wraps). The frame that the last
// completion delivered began at edge sensor_gate_completed_frame_edge(); a frame
// opened by a command without an edge keeps the number of the edge before it.
// Written by the interrupts before the frame count moves.
[[nodiscard]] std::uint32_t sensor_gate_edges();
[[nodiscard]] std::uint32_t sensor_gate_completed_frame_edge();
