#include "exti.h"

namespace emu {

Exti::Exti(Nvic& nvic, const Syscfg& syscfg)
    : nvic_(nvic),
      syscfg_(syscfg),
      regs_({{0x00, "RTSR1", 0, 0x003FFFFFu},  {0x04, "FTSR1", 0, 0x003FFFFFu},   {0x08, "SWIER1", 0, 0},
             {0x0C, "D3PMR1", 0, 0x003FFFFFu}, {0x10, "D3PCR1L", 0, 0xFFFFFFFFu}, {0x14, "D3PCR1H", 0, 0xFFFu},
             {0x20, "RTSR2", 0, 0x000A0000u},  {0x24, "FTSR2", 0, 0x000A0000u},   {0x28, "SWIER2", 0, 0},
             {0x2C, "D3PMR2", 0, 0x0DB00000u}, {0x30, "D3PCR2L", 0, 0xFFFFFFFFu}, {0x34, "D3PCR2H", 0, 0xFFFFFFFFu},
             {0x40, "RTSR3", 0, 0x00740000u},  {0x44, "FTSR3", 0, 0x00740000u},   {0x48, "SWIER3", 0, 0},
             {0x4C, "D3PMR3", 0, 0x00740000u}, {0x50, "D3PCR3L", 0, 0xFFFFFFFFu}, {0x54, "D3PCR3H", 0, 0xFFFFFFFFu},
             {0x80, "CPUIMR1", 0x3FC00000u, 0xFFFFFFFFu},
             {0x84, "CPUEMR1", 0, 0xFFFFFFFFu},
             {0x88, "CPUPR1", 0, 0},
             {0x90, "CPUIMR2", 0xFFFFFFFFu, 0xFFFFFFFFu},
             {0x94, "CPUEMR2", 0, 0xFFFFFFFFu},
             {0x98, "CPUPR2", 0, 0},
             {0xA0, "CPUIMR3", 0x00FFFFFFu, 0x00FFFFFFu},
             {0xA4, "CPUEMR3", 0, 0x00FFFFFFu},
             {0xA8, "CPUPR3", 0, 0}}) {}

void Exti::gpio_level(unsigned port, unsigned pin, bool high) {
  if (syscfg_.exti_port(pin) != port) return;
  const std::uint32_t bit = 1u << pin;
  const bool selected = (regs_.get(high ? kRtsr1 : kFtsr1) & bit) != 0;
  if (!selected) return;
  ++edges_[pin];
  if (regs_.get(kImr1) & bit) {
    regs_.set(kPr1, regs_.get(kPr1) | bit);
    update_irqs();
  }
}

void Exti::update_irqs() {
  const std::uint32_t active = regs_.get(kPr1) & regs_.get(kImr1);
  for (unsigned line = 0; line < 5; ++line) nvic_.set_irq_level(6 + line, (active >> line) & 1u);
  nvic_.set_irq_level(23, (active & 0x03E0u) != 0);
  nvic_.set_irq_level(40, (active & 0xFC00u) != 0);
}

std::optional<std::uint32_t> Exti::read(std::uint32_t offset, unsigned) {
  if (!regs_.has(offset)) return std::nullopt;
  return regs_.get(offset);
}

bool Exti::write(std::uint32_t offset, unsigned, std::uint32_t value) {
  if (!regs_.has(offset)) return false;
  switch (offset) {
    case kPr1: regs_.set(kPr1, regs_.get(kPr1) & ~value); break;
    case kSwier1: regs_.set(kPr1, regs_.get(kPr1) | (value & regs_.get(kImr1) & 0x003FFFFFu)); break;
    case 0x98:
    case 0xA8: break;  // nothing sets the pending bits of the other lines
    default: regs_.write(offset, value); break;
  }
  update_irqs();
  return true;
}

}  // namespace emu
