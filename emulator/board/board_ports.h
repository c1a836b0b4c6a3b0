// Where the board meets the chip: serial lines and pins, as the devices on
// the board see them. The chip models (stm32h7/) implement the chip side; the
// devices (board/) implement the peer side. Times are those of the EventQueue.
#pragma once

#include <cstdint>
#include <optional>

#include "../cpu/virtual_time.h"

namespace emu {

// --- serial lines ----------------------------------------------------------

// A device wired to a USART's TX pin.
class SerialListener {
 public:
  virtual ~SerialListener() = default;
  // A whole byte (8N1) has left the chip; called at the end of its stop bit.
  virtual void byte_from_chip(std::uint8_t byte) = 0;
};

// A USART's RX pin, as a device that drives it sees it.
class SerialInput {
 public:
  virtual ~SerialInput() = default;
  // A byte whose start bit began at `start_time` ends now (its stop bit is
  // over). The USART decides whether it was able to receive it.
  virtual void byte_to_chip(std::uint8_t byte, Picoseconds start_time) = 0;
};

// --- pins ------------------------------------------------------------------

enum class PinDrive : std::uint8_t {
  Released,  // input, analog or not clocked: the chip does not drive the pin
  Low,
  High,
};

// A device wired to a chip pin.
class PinListener {
 public:
  virtual ~PinListener() = default;
  // The chip changed how it drives the pin (called at the time of the change).
  virtual void chip_drive_changed(PinDrive drive) = 0;
  // Whether the device pulls the pin low right now (open-drain devices such as
  // a one-wire slave). A pin that nobody pulls low reads its board level.
  virtual bool pulls_low() const { return false; }
  // The chip read the pin's input level (a read of its port's IDR), at the
  // current time. Lets a device check when the chip samples the line (the
  // one-wire read slot); most devices ignore it.
  virtual void chip_read_level() {}
};

// A chip pin, as a device that drives it sees it.
class PinInput {
 public:
  virtual ~PinInput() = default;
  // The device drives the pin to `high` (an input such as the frame gate);
  // the chip sees edges at the current time.
  virtual void set_board_level(bool high) = 0;
  // Tell the chip that pulls_low() of the pin's listener may have changed.
  virtual void board_pull_changed() = 0;
  // How the chip drives the pin right now.
  virtual PinDrive chip_drive() const = 0;
};

}  // namespace emu
