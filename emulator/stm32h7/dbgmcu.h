// DBGMCU (RM0433 section 60): IDCODE with the device identifier 0x450 and a
// revision identifier that is a setting (0x1003 revision Y, 0x2003 revision V),
// so that both branches of the start-up code can be run; the freeze and debug
// configuration registers are plain storage.
#pragma once

#include <cstdint>
#include <optional>

#include "bus.h"
#include "register_file.h"

namespace emu {

class Dbgmcu : public Peripheral {
 public:
  static constexpr std::uint32_t kBase = 0x5C001000u;
  static constexpr std::uint32_t kDeviceId = 0x450u;

  explicit Dbgmcu(std::uint16_t rev_id);

  std::string_view name() const override { return "DBGMCU"; }
  std::optional<std::uint32_t> read(std::uint32_t offset, unsigned size) override;
  bool write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
  std::string register_name(std::uint32_t offset) const override { return regs_.name(offset); }

 private:
  RegisterFile regs_;
};

}  // namespace emu
