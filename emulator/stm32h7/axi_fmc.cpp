#include "axi_fmc.h"

namespace emu {

std::string AxiInterconnect::register_name(std::uint32_t offset) const {
  return offset == kTarg7FnMod ? "TARG7_FN_MOD" : std::string{};
}

std::optional<std::uint32_t> AxiInterconnect::read(std::uint32_t offset, unsigned) {
  if (offset != kTarg7FnMod) return std::nullopt;
  return fn_mod_;
}

bool AxiInterconnect::write(std::uint32_t offset, unsigned, std::uint32_t value) {
  if (offset != kTarg7FnMod) return false;
  fn_mod_ = value & 3u;  // READ_ISS_OVERRIDE, WRITE_ISS_OVERRIDE
  ++writes_;
  return true;
}

Fmc::Fmc()
    : regs_({{0x00, "BCR1", 0x000030DBu, 0x8FFFFB7Fu},
             {0x04, "BTR1", 0x0FFFFFFFu, 0x3FFFFFFFu},
             {0x08, "BCR2", 0x000030D2u, 0x003FFB7Fu},
             {0x0C, "BTR2", 0x0FFFFFFFu, 0x3FFFFFFFu},
             {0x10, "BCR3", 0x000030D2u, 0x003FFB7Fu},
             {0x14, "BTR3", 0x0FFFFFFFu, 0x3FFFFFFFu},
             {0x18, "BCR4", 0x000030D2u, 0x003FFB7Fu},
             {0x1C, "BTR4", 0x0FFFFFFFu, 0x3FFFFFFFu}}) {}

std::optional<std::uint32_t> Fmc::read(std::uint32_t offset, unsigned) {
  if (!regs_.has(offset)) return std::nullopt;
  return regs_.get(offset);
}

bool Fmc::write(std::uint32_t offset, unsigned, std::uint32_t value) {
  if (!regs_.has(offset)) return false;
  regs_.write(offset, value);
  return true;
}

}  // namespace emu
