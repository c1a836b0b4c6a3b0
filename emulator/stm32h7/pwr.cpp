#include "pwr.h"

#include <fmt/format.h>

#include <algorithm>

namespace emu {

namespace {
constexpr std::uint32_t kCr1 = 0x00, kCsr1 = 0x04, kCr2 = 0x08, kCr3 = 0x0C, kCpuCr = 0x10, kD3Cr = 0x18,
                        kWkupCr = 0x20, kWkupFr = 0x24, kWkupEpr = 0x28;
constexpr std::uint32_t kCr3Bypass = 1u << 0, kCr3LdoEn = 1u << 1, kCr3ScuEn = 1u << 2;
constexpr std::uint32_t kSupplyBits = kCr3Bypass | kCr3LdoEn | kCr3ScuEn;
constexpr std::uint32_t kVosRdy = 1u << 13, kVosShift = 14, kVosMask = 3u << 14;
constexpr std::uint32_t kActVosRdy = 1u << 13, kActVosShift = 14;
}  // namespace

Pwr::Pwr(const CoreClock& clock, Diagnostics& diagnostics)
    : clock_(clock),
      diagnostics_(diagnostics),
      regs_({{kCr1, "CR1", 0xF000C000u, 0x03FEC3F1u},
             {kCsr1, "CSR1", 0, 0},
             {kCr2, "CR2", 0, 0x0000001Du},
             {kCr3, "CR3", kCr3LdoEn | kCr3ScuEn | (1u << 6), 0x03000300u},
             {kCpuCr, "CPUCR", 0, 0x00000A07u},
             {kD3Cr, "D3CR", 1u << kVosShift, kVosMask},
             {kWkupCr, "WKUPCR", 0, 0},
             {kWkupFr, "WKUPFR", 0, 0x0000003Fu},
             {kWkupEpr, "WKUPEPR", 0, 0x0FFF3F3Fu}}) {}

unsigned Pwr::requested_scale() const {
  switch ((regs_.get(kD3Cr) & kVosMask) >> kVosShift) {
    case 3: return overdrive_ ? 0u : 1u;
    case 2: return 2u;
    default: return 3u;
  }
}

// While a change settles the core is held to the lower of the two scales.
unsigned Pwr::active_scale() const {
  return ready() ? requested_scale() : std::max(previous_scale_, requested_scale());
}

void Pwr::start_transition(unsigned previous_scale) {
  previous_scale_ = previous_scale;
  ready_at_ = clock_.now() + kSettleTime;
  if (on_scale_change) on_scale_change();
}

void Pwr::set_overdrive(bool on) {
  if (on == overdrive_) return;
  if (on && ((regs_.get(kD3Cr) & kVosMask) >> kVosShift) != 3)
    diagnostics_.violation(clock_.now(), "SYSCFG_PWRCR.ODEN set while PWR_D3CR.VOS is not scale 1");
  const unsigned before = active_scale();
  overdrive_ = on;
  start_transition(before);
}

std::optional<std::uint32_t> Pwr::read(std::uint32_t offset, unsigned) {
  if (!regs_.has(offset)) return std::nullopt;
  switch (offset) {
    case kCsr1: return (ready() ? kActVosRdy : 0u) | ((regs_.get(kD3Cr) & kVosMask) >> kVosShift << kActVosShift);
    case kD3Cr: return regs_.get(kD3Cr) | (ready() ? kVosRdy : 0u);
    default: return regs_.get(offset);
  }
}

bool Pwr::write(std::uint32_t offset, unsigned, std::uint32_t value) {
  if (!regs_.has(offset)) return false;
  switch (offset) {
    case kCr3: {
      const std::uint32_t current = regs_.get(kCr3);
      regs_.write(kCr3, value);
      if (supply_locked_) {
        if ((value & (kCr3Bypass | kCr3LdoEn)) != (current & (kCr3Bypass | kCr3LdoEn)))
          diagnostics_.violation(clock_.now(), fmt::format("PWR_CR3 supply configuration change to 0x{:X} after it "
                                                           "was fixed: the chip ignores it",
                                                           value & kSupplyBits));
        return true;
      }
      // The first write fixes the supply until the next power-on reset.
      regs_.set(kCr3, (regs_.get(kCr3) & ~kSupplyBits) | (value & (kCr3Bypass | kCr3LdoEn)));
      supply_locked_ = true;
      if ((value & (kCr3Bypass | kCr3LdoEn)) != kCr3LdoEn)
        diagnostics_.violation(clock_.now(), "PWR_CR3: only the LDO supply is modelled");
      start_transition(active_scale());
      return true;
    }
    case kD3Cr: {
      const unsigned before = active_scale();
      const std::uint32_t old = regs_.get(kD3Cr);
      regs_.write(kD3Cr, value);
      if (regs_.get(kD3Cr) != old) start_transition(before);
      return true;
    }
    case kWkupCr: return true;  // write-1-to-clear wake-up flags: none are ever set
    default: regs_.write(offset, value); return true;
  }
}

}  // namespace emu
