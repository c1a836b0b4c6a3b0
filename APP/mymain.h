// The application: start-up, the endless loop with its two operating modes, the
// command dispatch, the vendor layer's callbacks, and the host link's entry points
// (byte reception, command interpreter, transmitter; their mechanisms live in
// host_rx_queue, host_frame_sync and host_transmitter). The sensor link's reception is
// sensor_link's, the averages are frame_averages', and the frame the loop took and the
// data frames the host asks for are the frame service's (frame_service).
//
// Who writes what. Every word an interrupt and the loop share is a std::atomic (or a
// plain word reached through std::atomic_ref), stored with release and loaded with
// acquire (shared_word.h: one core, so signal fences); each unit's header says which.
// No shared variable is guarded by masking interrupts; the only masked sections are
// inside the one-wire bus's slots (APP/one_wire_bus, about 5 us at the longest, under
// a host byte time), which touch no shared variable.
// - USART1 interrupt: stores a byte in g_usart_rx_buf, then advances g_usart_rx_sta, its
//   write position. The loop alone advances the read position, after copying the bytes
//   out to the interpreter's own window (HostRxQueue, HostFrameSync); neither side ever
//   writes what the other owns.
// - DMA1 Stream 0 interrupt (frame complete): see sensor_link.
// - EXTI0 (frame gate) sets USART2's UE, the frame completion clears it; the loop sets it
//   for an integration-time command, during which the completion leaves it set.
// - Everything else (mode, shutter_time, Send_Data_Type, Target_Average_Times, the
//   averages, Temperature) is written in loop context only.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "frame_format.h"
#include "host_commands.h"

// ---------------------------------------------------------------------------
// Operating modes and host link sizes
// ---------------------------------------------------------------------------
inline constexpr std::uint32_t MODE_EXPOSURE_ADJUST = 0;
inline constexpr std::uint32_t MODE_MEASURE = 1;

inline constexpr std::uint16_t HOST_RX_BUFFER_BYTES = 200;
inline constexpr std::uint16_t SEND_BUFFER_BYTES = 2048;
inline constexpr std::uint32_t HOST_LINK_BAUD = 923077;  // 921600 nominal: divider 130 on 120 MHz

inline constexpr std::uint32_t sn = 1699;  // serial number reported by the identity command

// ---------------------------------------------------------------------------
// Application state (power-up values in comments)
// ---------------------------------------------------------------------------
extern std::uint32_t mode;                 // MODE_MEASURE
extern std::uint32_t shutter_time;         // 20 ms
extern std::uint8_t Send_Data_Type;        // 0
extern std::uint8_t Target_Average_Times;  // 1
extern float Temperature;                  // 0

// Host link reception.
extern std::array<std::uint8_t, 1> g_rx_buffer;  // slot the vendor layer receives each byte into
extern std::array<std::uint8_t, HOST_RX_BUFFER_BYTES> g_usart_rx_buf;
// The interrupt's write position in g_usart_rx_buf, modulo 400; not a count that the
// loop resets. Bytes held = its distance from the loop's read position (at most 200).
extern std::atomic<std::uint16_t> g_usart_rx_sta;

// Host link transmitter: the frame in flight; untouched until its transfer has ended.
extern std::array<std::uint8_t, SEND_BUFFER_BYTES> send_buff;
extern std::uint32_t send_lenth;

// ---------------------------------------------------------------------------
// Entry and loop
// ---------------------------------------------------------------------------
// Start-up, then mymain_loop_pass() for ever.
[[noreturn]] void mymain();
// The one-time start-up: application state to its power-up values, host reception,
// transmit stream, thermometer, shutters, sensor reception, integration time.
void mymain_startup();
// One pass of the loop: the interpreter, then the newest frame in the current mode.
// Sleeps until the next interrupt when the pass found nothing to do.
void mymain_loop_pass();

// ---------------------------------------------------------------------------
// Host link
// ---------------------------------------------------------------------------
// Moves the received host bytes into the interpreter's window, decodes the first frame
// there once it is complete, acts on it and replies. At most one decode per call.
void commander_run();
// Packs a frame and starts its transmission. Waits (at most for the frame in flight)
// until the transmitter is free, so no reply or data frame is dropped; a transfer that
// has not ended after twice the longest frame's line time is aborted. Size <= 2041.
// The payload has been copied when it returns; the CRC of a frame of 16 payload bytes
// or more is written just after the stream starts (HostFrameWriter).
void Send_Data(std::uint8_t command, const std::uint8_t* pData, std::uint16_t Size);

// Frames written while they are sent, Send_Data's parts: begin_frame waits for the
// frame in flight and writes the header (false if the length does not fit send_buff),
// the payload is appended in order, and end_frame writes the CRC. The stream starts as
// soon as HostFrameWriter::kLeadBytes of payload are in; what follows must be appended
// faster than the line takes it (10.8 us a byte), which a copy or the smoothing is by
// far. Loop context.
namespace host_link {
[[nodiscard]] bool begin_frame(std::uint8_t command, std::uint16_t length);
void append(std::span<const std::uint8_t> bytes);
void end_frame();
// Whether no frame is in flight, without waiting.
[[nodiscard]] bool transmitter_free();
}  // namespace host_link
