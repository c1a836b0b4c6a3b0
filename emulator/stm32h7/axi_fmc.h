// The two bus registers the start-up code writes outside the peripherals it
// uses: the AXI interconnect's read issuing capability of target 7, the AXI
// SRAM (AXI_TARG7_FN_MOD, GPV at 0x51000000), and the FMC's NOR/SRAM bank
// control and timing registers BCR1-4/BTR1-4 (bank 1 is enabled after reset;
// the start-up code disables it). Writes are counted for tests.
#pragma once

#include <cstdint>
#include <optional>

#include "bus.h"
#include "register_file.h"

namespace emu {

class AxiInterconnect : public Peripheral {
 public:
  static constexpr std::uint32_t kBase = 0x51008000u;  // page of the target 7 registers
  static constexpr std::uint32_t kTarg7FnMod = 0x108u;

  std::string_view name() const override { return "AXI"; }
  std::optional<std::uint32_t> read(std::uint32_t offset, unsigned size) override;
  bool write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
  std::string register_name(std::uint32_t offset) const override;

  std::uint32_t targ7_fn_mod() const { return fn_mod_; }
  unsigned targ7_writes() const { return writes_; }

 private:
  std::uint32_t fn_mod_ = 0;
  unsigned writes_ = 0;
};

class Fmc : public Peripheral {
 public:
  static constexpr std::uint32_t kBase = 0x52004000u;

  Fmc();
  std::string_view name() const override { return "FMC"; }
  std::optional<std::uint32_t> read(std::uint32_t offset, unsigned size) override;
  bool write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
  std::string register_name(std::uint32_t offset) const override { return regs_.name(offset); }

  std::uint32_t bcr1() const { return regs_.get(0x00); }
  bool bank1_enabled() const { return (bcr1() & 1u) != 0; }  // MBKEN

 private:
  RegisterFile regs_;
};

}  // namespace emu
