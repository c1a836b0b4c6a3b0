// The host link's transmit side: one frame at a time on DMA2 Stream 7 into USART1.
//
// The stream's interrupt is not enabled at the NVIC, so the end of a transfer is seen
// only through the stream's transfer-complete flag, and only when a new frame is
// offered. Before a frame starts, the transmitter waits for the frame in flight to
// end, asleep in WFE: with SEVONPEND (set at start-up) the stream's interrupt pending
// at the end of the transfer wakes it, untaken. A transfer still running after twice
// the longest frame's line time is stuck and is aborted, so the link recovers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "stm32h7xx_hal.h"

class HostTransmitter {
 public:
  // `stuck_after_ms`: a transfer running longer than this (on the 1 ms tick) is stuck.
  constexpr HostTransmitter(UART_HandleTypeDef& uart, std::uint32_t stuck_after_ms)
      : uart_(uart), stuck_after_ms_(stuck_after_ms) {}
  HostTransmitter(const HostTransmitter&) = delete;
  HostTransmitter& operator=(const HostTransmitter&) = delete;

  enum class Wait {
    kFree,     // no transfer was running, or it ended
    kAborted,  // the transfer in flight was stuck and has been aborted
  };
  // Returns once no transfer is in flight: the last one ended, or it was stuck and
  // has been aborted (the health counters count that).
  Wait wait_until_free();
  // Whether no transfer is in flight (a finished one is freed), without waiting.
  [[nodiscard]] bool is_free();
  // Starts the DMA transfer of `frame`, which must stay untouched until it has ended;
  // bytes not written yet must be written before the stream reads them (HostFrameWriter).
  // Call it after wait_until_free: a start the vendor layer refuses (a transfer still
  // in flight) sends nothing and leaves the frame in flight undisturbed.
  void start(std::span<const std::uint8_t> frame);

 private:
  void free_finished_transfer();

  UART_HandleTypeDef& uart_;
  std::uint32_t stuck_after_ms_;
  std::uint32_t started_ms_ = 0;  // tick when the frame in flight was started
};

// A frame written into the transmitter's buffer while the stream already sends it, so
// that its first byte leaves before the rest is ready. The stream reads byte i of a
// frame when USART1 takes it, i - 1 byte times (10.8 us each) after the start. The
// writer starts the stream once the header and kLeadBytes of payload are in (a
// shorter frame: once all of it is); the caller appends the rest in order, far faster
// than the line takes it, and ends the frame with its CRC. For a data frame the stream
// reaches the CRC 11.2 ms after the start; computing it takes under 100 us.
//
// The cost: a core halted by a debugger between the start and the end for longer than
// the stream takes to reach the bytes not yet written (on the chip the DMA and USART1
// run on while the core is halted) sends what the buffer held there before: a frame
// with a wrong CRC, which the host drops and asks for again.
// Nothing else holds the loop that long: at the start the first byte not yet written
// is 20 byte times (217 us) away, and the longest chain of interrupts is a few
// microseconds.
//
// Loop context only, like the transmitter.
class HostFrameWriter {
 public:
  static constexpr std::uint16_t kLeadBytes = 16;
  // Called after the stream has started (the start holds the UART handle's lock).
  using AfterStart = void (*)();

  constexpr HostFrameWriter(HostTransmitter& transmitter, std::span<std::uint8_t> buffer, AfterStart after_start)
      : transmitter_(transmitter), buffer_(buffer), after_start_(after_start) {}
  HostFrameWriter(const HostFrameWriter&) = delete;
  HostFrameWriter& operator=(const HostFrameWriter&) = delete;

  // Waits until the transmitter is free and writes the header of a frame of `length`
  // payload bytes; how the wait ended. nullopt, with nothing waited for or written,
  // when the frame does not fit the buffer.
  [[nodiscard]] std::optional<HostTransmitter::Wait> begin(std::uint8_t command, std::uint16_t length);
  // Appends payload bytes in order (beyond the length begun with, nothing); starts the
  // stream as soon as kLeadBytes are in, before the rest of `bytes` is copied.
  void append(std::span<const std::uint8_t> bytes);
  // Once the whole payload is in (bytes never appended are sent as 0): starts the
  // stream if the payload was too short to have, and writes the CRC.
  void end();

  // The length of the frame begun, header and CRC included.
  [[nodiscard]] std::uint32_t frame_bytes() const;

 private:
  void copy(std::span<const std::uint8_t> bytes);
  void start();

  HostTransmitter& transmitter_;
  std::span<std::uint8_t> buffer_;
  AfterStart after_start_;
  std::uint16_t length_ = 0;   // payload bytes of the frame begun
  std::uint16_t written_ = 0;  // payload bytes appended so far
  bool started_ = false;
};
