// A shutter driven by one chip output (PD1: shutter 1, PD0: shutter 2).
//
// Model: the shutter is open while the chip drives its pin high, and closed
// while the pin is driven low or not driven at all (port unclocked, analog or
// input after reset: the driver stage has a pull-down). Every change of the
// drive is recorded with its time, bounded to the newest `kHistoryLimit`.
#pragma once

#include <cstddef>
#include <deque>
#include <string>

#include "../cpu/event_queue.h"
#include "board_ports.h"

namespace emu {

class Shutter final : public PinListener {
 public:
  struct Change {
    Picoseconds time;
    PinDrive drive;
  };
  static constexpr std::size_t kHistoryLimit = 1024;

  // `name` labels the shutter in the status line ("shutter 1").
  Shutter(const EventQueue& clock, std::string name);
  Shutter(const Shutter&) = delete;
  Shutter& operator=(const Shutter&) = delete;

  void chip_drive_changed(PinDrive drive) override;

  bool is_open() const { return drive_ == PinDrive::High; }
  PinDrive drive() const { return drive_; }
  const std::string& name() const { return name_; }
  // Changes of the drive, oldest first (the newest kHistoryLimit of them).
  const std::deque<Change>& history() const { return history_; }

 private:
  const EventQueue& clock_;
  std::string name_;
  PinDrive drive_ = PinDrive::Released;
  std::deque<Change> history_;
};

}  // namespace emu
