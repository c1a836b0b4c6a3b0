// EXTI as seen by CPU1 (RM0433 section 20): rising and falling edge selection,
// software triggers, interrupt mask and pending register of the configurable
// lines. GPIO lines 0-15 take their port from SYSCFG_EXTICRx. An edge that is
// selected on an unmasked line sets its pending bit; the line's NVIC input is
// asserted while a pending bit of its group is set and unmasked (lines 0-4:
// IRQ 6-10, 5-9: IRQ 23, 10-15: IRQ 40). Registers of lines 32-87 are kept as
// storage; nothing drives those lines.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "bus.h"
#include "nvic.h"
#include "register_file.h"
#include "syscfg.h"

namespace emu {

class Exti : public Peripheral {
 public:
  static constexpr std::uint32_t kBase = 0x58000000u;

  Exti(Nvic& nvic, const Syscfg& syscfg);

  std::string_view name() const override { return "EXTI"; }
  std::optional<std::uint32_t> read(std::uint32_t offset, unsigned size) override;
  bool write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
  std::string register_name(std::uint32_t offset) const override { return regs_.name(offset); }

  // A GPIO pin changed level.
  void gpio_level(unsigned port, unsigned pin, bool high);

  std::uint32_t pending() const { return regs_.get(kPr1); }
  unsigned edges_seen(unsigned line) const { return edges_[line]; }

 private:
  static constexpr std::uint32_t kRtsr1 = 0x00, kFtsr1 = 0x04, kSwier1 = 0x08, kImr1 = 0x80, kPr1 = 0x88;
  void update_irqs();

  Nvic& nvic_;
  const Syscfg& syscfg_;
  RegisterFile regs_;
  std::array<unsigned, 16> edges_{};
};

}  // namespace emu
