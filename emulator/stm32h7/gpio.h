// A GPIO port (RM0433 section 11): MODER, OTYPER, OSPEEDR, PUPDR, IDR, ODR,
// BSRR (set wins over reset), LCKR (storage only), AFRL/AFRH, and the pins as
// the board sees them (board_ports.h).
//
// Level of a pin: low if a device on the board pulls it low; else the chip's
// drive (output mode: push-pull follows ODR, open-drain releases on 1); else
// the level the board drives or pulls it to; else the internal pull-up or
// pull-down; a pin nobody drives or pulls reads 0. IDR shows the level in
// input, output and alternate modes and 0 in analog mode. The port reports
// every change of a pin's level (EXTI) and of the chip's drive (listeners).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "board/board_ports.h"
#include "bus.h"
#include "register_file.h"

namespace emu {

class GpioPort : public Peripheral {
 public:
  static constexpr std::uint32_t kBaseA = 0x58020000u;
  static constexpr std::uint32_t kStride = 0x400u;
  static constexpr unsigned kAlternateMode = 2;  // MODER value
  static constexpr std::uint32_t base(unsigned port) { return kBaseA + kStride * port; }

  explicit GpioPort(unsigned port);  // 0 = A, 1 = B, ...

  std::string_view name() const override { return name_; }
  std::optional<std::uint32_t> read(std::uint32_t offset, unsigned size) override;
  bool write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
  std::string register_name(std::uint32_t offset) const override { return regs_.name(offset); }

  unsigned index() const { return port_; }
  PinInput& pin(unsigned n) { return pins_[n]; }
  void connect(unsigned n, PinListener* listener);

  bool level(unsigned n) const;
  PinDrive drive(unsigned n) const;
  unsigned mode(unsigned n) const { return (regs_.get(0x00) >> (2 * n)) & 3u; }
  unsigned alternate_function(unsigned n) const;

  // A pin's level changed (pin, new level): the EXTI listens.
  std::function<void(unsigned, bool)> on_level_change;

 private:
  class Pin : public PinInput {
   public:
    void set_board_level(bool high) override;
    void board_pull_changed() override { port->update(); }
    PinDrive chip_drive() const override { return port->drive(number); }
    GpioPort* port = nullptr;
    unsigned number = 0;
  };

  void update();

  unsigned port_;
  std::string name_;
  RegisterFile regs_;
  std::array<Pin, 16> pins_;
  std::array<PinListener*, 16> listeners_{};
  std::array<std::optional<bool>, 16> board_level_{};
  std::array<bool, 16> last_level_{};
  std::array<PinDrive, 16> last_drive_{};
};

}  // namespace emu
