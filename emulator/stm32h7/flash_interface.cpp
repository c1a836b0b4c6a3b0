#include "flash_interface.h"

namespace emu {

std::string FlashInterface::register_name(std::uint32_t offset) const {
  return offset == 0x000 || offset == 0x100 ? "ACR" : std::string{};
}

std::optional<std::uint32_t> FlashInterface::read(std::uint32_t offset, unsigned) {
  if (offset == 0x000 || offset == 0x100) return acr_;
  return std::nullopt;
}

bool FlashInterface::write(std::uint32_t offset, unsigned, std::uint32_t value) {
  if (offset != 0x000 && offset != 0x100) return false;
  const unsigned before = latency();
  acr_ = value & 0x3Fu;
  if (latency() != before && on_latency_change) on_latency_change();
  return true;
}

}  // namespace emu
