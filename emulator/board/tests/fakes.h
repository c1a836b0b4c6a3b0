// Small stand-ins for the chip's side of the board's wires.
#pragma once

#include <cstdint>
#include <vector>

#include "board/board_ports.h"
#include "cpu/event_queue.h"

namespace emu::test {

// A chip pin: records the levels a device drives and computes the line level
// of an open-drain line with a pull-up (low if the chip drives low or the
// listener pulls low).
class FakePin final : public PinInput {
 public:
  struct Level {
    Picoseconds time;
    bool high;
    bool operator==(const Level&) const = default;
  };

  explicit FakePin(const EventQueue& clock) : clock_(clock) {}

  void set_board_level(bool high) override {
    if (!board_levels.empty() && board_levels.back().high == high) return;
    board_levels.push_back({clock_.now(), high});
  }
  void board_pull_changed() override {
    const bool pulled = listener != nullptr && listener->pulls_low();
    if (pulls.empty() || pulls.back().high != !pulled) pulls.push_back({clock_.now(), !pulled});
  }
  PinDrive chip_drive() const override { return drive; }

  // The chip side changes its drive and tells the device.
  void chip_drives(PinDrive new_drive) {
    drive = new_drive;
    if (listener != nullptr) listener->chip_drive_changed(new_drive);
  }
  bool line_high() const {
    return drive != PinDrive::Low && !(listener != nullptr && listener->pulls_low());
  }
  // The chip samples the pin.
  bool read() {
    if (listener != nullptr) listener->chip_read_level();
    return line_high();
  }

  PinListener* listener = nullptr;
  PinDrive drive = PinDrive::Released;
  std::vector<Level> board_levels;  // set_board_level changes
  std::vector<Level> pulls;         // device pull changes ("high" = released)

 private:
  const EventQueue& clock_;
};

// A USART RX: records every byte with its start time and the time it ended.
class FakeSerialInput final : public SerialInput {
 public:
  struct Received {
    std::uint8_t byte;
    Picoseconds start;
    Picoseconds end;
  };
  explicit FakeSerialInput(const EventQueue& clock) : clock_(clock) {}
  void character_to_chip(const SerialCharacter& character) override {
    received.push_back({static_cast<std::uint8_t>(character.word), character.start, clock_.now()});
    characters.push_back(character);
  }
  std::vector<std::uint8_t> bytes() const {
    std::vector<std::uint8_t> out;
    for (const Received& r : received) out.push_back(r.byte);
    return out;
  }
  std::vector<Received> received;
  std::vector<SerialCharacter> characters;

 private:
  const EventQueue& clock_;
};

}  // namespace emu::test
