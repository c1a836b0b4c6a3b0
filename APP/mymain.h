// The application: start-up, the endless loop with its two operating modes, the
// host link's entry points (byte reception, command interpreter, transmitter; their
// mechanisms live in host_rx_queue, host_frame_sync and host_transmitter), the sensor
// link's reception and the frame averages. The frame the loop took and the data frames
// the host asks for are the frame service's (frame_service).
//
// Who writes what. No shared variable is guarded by masking interrupts; the only
// masked sections are inside the one-wire bus's slots (APP/one_wire_bus, about
// 5 us at the longest, under a host byte time), which touch no shared variable.
// - USART1 interrupt: stores a byte in g_usart_rx_buf, then advances g_usart_rx_sta, its
//   write position. The loop alone advances the read position, after copying the bytes
//   out to the interpreter's own window (HostRxQueue, HostFrameSync); neither side ever
//   writes what the other owns.
// - DMA1 Stream 0 interrupt (frame complete): hands the filled reception buffer over as
//   the newest frame (Receive_Data_Buffer()), re-arms the DMA into the other buffer, then
//   raises Receive_Data_Count. The loop copies the frame and keeps the copy only if the
//   count did not move meanwhile (a buffer is filled again only after the next completion).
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
// Operating modes and averaging
// ---------------------------------------------------------------------------
inline constexpr std::uint32_t MODE_EXPOSURE_ADJUST = 0;
inline constexpr std::uint32_t MODE_MEASURE = 1;

inline constexpr std::size_t MOVING_AVERAGE_FRAMES = 10;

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

// Sensor link. The receive DMA fills the two buffers in turn, byte for byte: the values
// lie where the frame has them, after its unused leading bytes, so a completed buffer is
// the processed frame as it stands and the interrupt copies nothing. Value 514, which the
// sensor does not send, is never written and stays 0.
struct SensorRxBuffer {
  std::array<std::uint16_t, SENSOR_FRAME_SKIP / 2> skipped;
  std::array<std::uint16_t, PIXEL_COUNT> values;
};
extern std::array<SensorRxBuffer, 2> USART2_RX_Buffer;
// The newest frame received: the buffer the last completion handed over.
[[nodiscard]] const std::array<std::uint16_t, PIXEL_COUNT>& Receive_Data_Buffer();
extern volatile std::uint32_t Receive_Data_Count;  // frames received, wraps; raised after the hand-over
extern std::uint32_t Last_Receive_Data_Count;                               // count when the loop last took one

// Host link reception.
extern std::array<std::uint8_t, 1> g_rx_buffer;  // slot the vendor layer receives each byte into
extern std::array<std::uint8_t, HOST_RX_BUFFER_BYTES> g_usart_rx_buf;
// The interrupt's write position in g_usart_rx_buf, modulo 400; not a count that the
// loop resets. Bytes held = its distance from the loop's read position (at most 200).
extern volatile std::uint16_t g_usart_rx_sta;

// Host link transmitter: the frame in flight; untouched until its transfer has ended.
extern std::array<std::uint8_t, SEND_BUFFER_BYTES> send_buff;
extern std::uint32_t send_lenth;

// Averages.
extern std::array<std::uint16_t, PIXEL_COUNT> Average_Buffer;
extern std::array<std::array<std::uint16_t, PIXEL_COUNT>, MOVING_AVERAGE_FRAMES> Moving_Buffer;
extern std::array<std::uint16_t, PIXEL_COUNT> Moving_Average_Buffer;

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

// ---------------------------------------------------------------------------
// Sensor link
// ---------------------------------------------------------------------------
// Gate closed, reception armed for one frame.
void Communication_Init();
// Bracket an integration-time command: Begin opens the gate (UE) and keeps a frame
// completion from closing it until End; End re-arms a reception the command's hold on
// the handle made the completion fail to re-arm.
void Sensor_Command_Begin();
void Sensor_Command_End();

// ---------------------------------------------------------------------------
// Averages
// ---------------------------------------------------------------------------
// Block average of up to Target_Average_Times frames (then one frame restarts the block).
void Average_Update(std::span<const std::uint16_t, PIXEL_COUNT> frame);
// Moving average of the last MOVING_AVERAGE_FRAMES frames, each tenth truncated alone.
void Moving_Average_Update(std::span<const std::uint16_t, PIXEL_COUNT> frame);

// The same work in steps, for a loop that serves the host between them. A begin call
// decides what the frame does to its average and moves the counters at once; the
// values follow in ranges [first, end) of pixels, each pixel once, all of them before
// the next begin of the same average. Loop context.
namespace frame_averages {
// Whether the frame enters the block (otherwise it only restarts the count, and the
// block average's values stay as they are).
bool begin_block();
void block_values(std::span<const std::uint16_t, PIXEL_COUNT> frame, std::size_t first, std::size_t end);
void begin_moving();
void moving_values(std::span<const std::uint16_t, PIXEL_COUNT> frame, std::size_t first, std::size_t end);
// Frames in the current block (0 after a frame that restarted it).
[[nodiscard]] std::uint32_t block_frames();
}  // namespace frame_averages

// ---------------------------------------------------------------------------
// Consistent copy of interrupt-written data
// ---------------------------------------------------------------------------
// Runs `copy` until a copy ran start to end without `count` moving (the writer changes
// its data first and the count after), and returns the count that copy belongs to.
// A frame takes 11 ms on the line and the copy about a microsecond, so a second copy
// is the most that is ever needed.
template <typename Copy>
std::uint32_t copy_while_count_moves(const volatile std::uint32_t& count, Copy&& copy) {
  std::uint32_t before = count;
  for (;;) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    copy();
    std::atomic_signal_fence(std::memory_order_seq_cst);
    const std::uint32_t after = count;
    if (after == before) return after;
    before = after;
  }
}
