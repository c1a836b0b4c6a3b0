// SYSCFG (RM0433 section 12): the EXTI source port of each line (EXTICR1-4),
// the overdrive enable ODEN (PWRCR, handed to PWR) and plain storage for the
// other registers the start-up code may touch. Clocked by SYSCFGEN.
#pragma once

#include <cstdint>
#include <optional>

#include "bus.h"
#include "pwr.h"
#include "register_file.h"

namespace emu {

class Syscfg : public Peripheral {
 public:
  static constexpr std::uint32_t kBase = 0x58000400u;

  explicit Syscfg(Pwr& pwr);

  std::string_view name() const override { return "SYSCFG"; }
  std::optional<std::uint32_t> read(std::uint32_t offset, unsigned size) override;
  bool write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
  std::string register_name(std::uint32_t offset) const override { return regs_.name(offset); }

  // Port index (0 = A, 1 = B, ...) that drives EXTI line `line` (0-15).
  unsigned exti_port(unsigned line) const;

 private:
  Pwr& pwr_;
  RegisterFile regs_;
};

}  // namespace emu
