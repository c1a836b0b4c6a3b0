#include "syscfg.h"

namespace emu {

namespace {
constexpr std::uint32_t kExticr1 = 0x08, kCccsr = 0x20, kPwrcr = 0x2C;
constexpr std::uint32_t kCccsrReady = 1u << 8;  // compensation cell ready
}  // namespace

Syscfg::Syscfg(Pwr& pwr)
    : pwr_(pwr),
      regs_({{0x04, "PMCR", 0, 0x0F7F00FFu},
             {0x08, "EXTICR1", 0, 0xFFFFu},
             {0x0C, "EXTICR2", 0, 0xFFFFu},
             {0x10, "EXTICR3", 0, 0xFFFFu},
             {0x14, "EXTICR4", 0, 0xFFFFu},
             {0x20, "CCCSR", 0, 0x0000000Fu},
             {0x24, "CCVR", 0, 0},
             {0x28, "CCCR", 0, 0xFFu},
             {0x2C, "PWRCR", 0, 1u},
             {0x124, "PKGR", 0x6u, 0}}) {}

unsigned Syscfg::exti_port(unsigned line) const {
  return (regs_.get(kExticr1 + 4 * (line / 4)) >> (4 * (line % 4))) & 0xFu;
}

std::optional<std::uint32_t> Syscfg::read(std::uint32_t offset, unsigned) {
  if (!regs_.has(offset)) return std::nullopt;
  if (offset == kCccsr) return regs_.get(kCccsr) | ((regs_.get(kCccsr) & 1u) ? kCccsrReady : 0u);
  return regs_.get(offset);
}

bool Syscfg::write(std::uint32_t offset, unsigned, std::uint32_t value) {
  if (!regs_.has(offset)) return false;
  regs_.write(offset, value);
  if (offset == kPwrcr) pwr_.set_overdrive(value & 1u);
  return true;
}

}  // namespace emu
