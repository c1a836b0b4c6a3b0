// The embedded flash interface (RM0433 section 4): only the access control
// register ACR (wait states LATENCY, programming delay WRHIGHFREQ) is
// modelled, at 0x000 and at its bank-2 alias 0x100. The new latency reads back
// at once, as the chip does. Programming and option bytes are not modelled.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "bus.h"

namespace emu {

class FlashInterface : public Peripheral {
 public:
  static constexpr std::uint32_t kBase = 0x52002000u;
  static constexpr std::uint32_t kResetAcr = 0x37u;  // 7 wait states, WRHIGHFREQ 3

  std::string_view name() const override { return "FLASH"; }
  std::optional<std::uint32_t> read(std::uint32_t offset, unsigned size) override;
  bool write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
  std::string register_name(std::uint32_t offset) const override;

  unsigned latency() const { return acr_ & 0xFu; }

  // Runs after a change of wait states (the RCC checks them against the bus clock).
  std::function<void()> on_latency_change;

 private:
  std::uint32_t acr_ = kResetAcr;
};

}  // namespace emu
