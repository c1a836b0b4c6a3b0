#include "dbgmcu.h"

namespace emu {

Dbgmcu::Dbgmcu(std::uint16_t rev_id)
    : regs_({{0x00, "IDCODE", (std::uint32_t{rev_id} << 16) | kDeviceId, 0},
             {0x04, "CR", 0, 0x00E001BFu},
             {0x34, "APB3FZ1", 0, 0x40u},
             {0x3C, "APB1LFZ1", 0, 0x00E003FFu},
             {0x44, "APB1HFZ1", 0, 0x100u},
             {0x4C, "APB2FZ1", 0, 0x20000007u},
             {0x54, "APB4FZ1", 0, 0x0004FE80u}}) {}

std::optional<std::uint32_t> Dbgmcu::read(std::uint32_t offset, unsigned) {
  if (!regs_.has(offset)) return std::nullopt;
  return regs_.get(offset);
}

bool Dbgmcu::write(std::uint32_t offset, unsigned, std::uint32_t value) {
  if (!regs_.has(offset)) return false;
  regs_.write(offset, value);
  return true;
}

}  // namespace emu
