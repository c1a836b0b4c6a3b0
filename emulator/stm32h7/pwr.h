// PWR (RM0433 section 6): the supply configuration (CR3, written once after
// power-up: a later change is ignored by the chip and reported here) and the
// core voltage scaling: VOS in D3CR, with the overdrive bit ODEN of SYSCFG on
// top of scale 1 giving scale 0. After a change VOSRDY (and ACTVOSRDY) read 0
// for `kSettleTime`, then 1.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "bus.h"
#include "core_clock.h"
#include "diagnostics.h"
#include "register_file.h"

namespace emu {

class Pwr : public Peripheral {
 public:
  static constexpr std::uint32_t kBase = 0x58024800u;
  static constexpr Picoseconds kSettleTime = 20 * kMicrosecond;

  Pwr(const CoreClock& clock, Diagnostics& diagnostics);

  std::string_view name() const override { return "PWR"; }
  std::optional<std::uint32_t> read(std::uint32_t offset, unsigned size) override;
  bool write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
  std::string register_name(std::uint32_t offset) const override { return regs_.name(offset); }

  // SYSCFG_PWRCR.ODEN, forwarded by the SYSCFG model.
  void set_overdrive(bool on);
  bool overdrive() const { return overdrive_; }

  // The voltage scale the core runs at now: 0 (highest) to 3; while a change
  // settles, the lower of the old and the new scale.
  unsigned active_scale() const;
  bool supply_locked() const { return supply_locked_; }

  // Runs when the active scale may have changed.
  std::function<void()> on_scale_change;

 private:
  bool ready() const { return clock_.now() >= ready_at_; }
  unsigned requested_scale() const;
  void start_transition(unsigned previous_scale);

  const CoreClock& clock_;
  Diagnostics& diagnostics_;
  RegisterFile regs_;
  bool supply_locked_ = false;
  bool overdrive_ = false;
  unsigned previous_scale_ = 3;
  Picoseconds ready_at_ = 0;
};

}  // namespace emu
