// The board's signals as a logic analyser on its pins would record them:
// PA0 (frame gate), PA2/PA3 (USART2 TX/RX, the sensor link), PA9/PA10
// (USART1 TX/RX, the host link), PC1 (one-wire: the wired-AND of the chip's
// drive and the thermometer's), PD0/PD1 (shutters 2 and 1).
//
// Pins are recorded as the GPIO model reports their levels. The UART lines
// are drawn bit by bit (start bit, data LSB first, parity, stop) from each
// character's start time and bit time: the transmitter's from BRR and its
// kernel clock, the board's sender's on the RX lines. A character is known
// only once its stop bit ends, so changes are held back for a while and
// written in time order.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <deque>
#include <string>

#include "board/board_ports.h"
#include "cpu/virtual_time.h"
#include "vcd_writer.h"

namespace emu {

class Usart;

class PinTrace {
 public:
  enum Signal : unsigned { kGate, kSensorTx, kSensorRx, kHostTx, kHostRx, kOneWire, kShutter2, kShutter1, kCount };
  static constexpr std::array<const char*, kCount> kNames = {
      "PA0_frame_gate", "PA2_usart2_tx", "PA3_usart2_rx", "PA9_usart1_tx",
      "PA10_usart1_rx", "PC1_onewire",   "PD0_shutter2",  "PD1_shutter1"};

  // One character on a UART line.
  struct Character {
    Picoseconds start = 0;     // falling edge of the start bit
    Picoseconds bit = 0;       // bit time
    unsigned data_bits = 8;    // word length without the parity bit
    std::uint16_t data = 0;
    enum class Parity { None, Even, Odd } parity = Parity::None;
  };

  // `now` is the board's clock; times passed in are on that clock.
  explicit PinTrace(std::function<Picoseconds()> now) : now_(std::move(now)) {}
  // Added to the board's clock from now on: after a power-on reset restarts
  // the board at 0, the trace goes on where it was.
  void set_time_base(Picoseconds base) { base_ = base; }
  PinTrace(const PinTrace&) = delete;
  PinTrace& operator=(const PinTrace&) = delete;
  ~PinTrace();

  // Opens the file with the initial pin levels (UART lines idle high).
  bool open(const std::string& path, const std::array<bool, kCount>& initial);
  void level(Signal signal, bool high);
  void character(Signal signal, const Character& c);
  // Writes everything held back and closes the file.
  void finish();

  Picoseconds now() const { return now_(); }

 private:
  void add(Picoseconds when, Signal signal, bool high);
  void flush_before(Picoseconds when);

  std::function<Picoseconds()> now_;
  Picoseconds base_ = 0;
  VcdWriter vcd_;
  bool open_ = false;
  struct Change {
    Picoseconds when;
    Signal signal;
    bool high;
  };
  // In time order; equal times in the order they came in. Late changes are
  // a character's bits, a few entries from the back.
  std::deque<Change> pending_;
};

// A USART's TX line on its way to the device wired to it.
class UsartTxTap final : public SerialListener {
 public:
  UsartTxTap(PinTrace& trace, PinTrace::Signal signal, Usart& usart, SerialListener& device)
      : trace_(trace), signal_(signal), usart_(usart), device_(device) {}
  void byte_from_chip(std::uint8_t byte) override;

 private:
  PinTrace& trace_;
  PinTrace::Signal signal_;
  Usart& usart_;
  SerialListener& device_;
};

// A device's TX on its way to a USART's RX line (the board's senders send 8N1).
class UsartRxTap final : public SerialInput {
 public:
  UsartRxTap(PinTrace& trace, PinTrace::Signal signal, SerialInput& usart)
      : trace_(trace), signal_(signal), usart_(usart) {}
  void byte_to_chip(std::uint8_t byte, Picoseconds start_time) override;

 private:
  PinTrace& trace_;
  PinTrace::Signal signal_;
  SerialInput& usart_;
};

}  // namespace emu
