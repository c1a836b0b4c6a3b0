// Reset and clock control: the crystal oscillator, PLL1, the system clock
// switch, the bus dividers and the USART kernel clock selection.
#include <array>

#include "hal_internal.h"

namespace {

using hal::field;

constexpr std::uint32_t kHsiHz = 64'000'000;
constexpr std::uint32_t kCsiHz = 4'000'000;
constexpr std::uint32_t kHseHz = 25'000'000;  // the board's crystal

constexpr std::uint32_t kHseStartupMs = 100;
constexpr std::uint32_t kPllLockMs = 2;
constexpr std::uint32_t kClockSwitchMs = 5000;

constexpr std::uint32_t kFracDenominator = 8192;  // FRACN1 is in 1/8192 of the multiplier

std::uint32_t system_clock_source() { return field(RCC->CFGR, RCC_CFGR_SWS, RCC_CFGR_SWS_Pos); }
std::uint32_t pll_source() { return RCC->PLLCKSELR & RCC_PLLCKSELR_PLLSRC; }

std::uint32_t pll_input_hz() {
  switch (pll_source()) {
    case RCC_PLLCKSELR_PLLSRC_HSI:
      return hal::hsi_frequency();
    case RCC_PLLCKSELR_PLLSRC_CSI:
      return kCsiHz;
    case RCC_PLLCKSELR_PLLSRC_HSE:
      return kHseHz;
    default:
      return 0;  // "no clock"
  }
}

// PLL1's P output: input / M * (N + FRACN / 8192) / P, in exact integer arithmetic.
std::uint32_t pll1_p_hz() {
  const std::uint32_t m = field(RCC->PLLCKSELR, RCC_PLLCKSELR_DIVM1, RCC_PLLCKSELR_DIVM1_Pos);
  if (m == 0) return 0;  // prescaler off: the PLL has no input
  const std::uint32_t divr = RCC->PLL1DIVR;
  const std::uint64_t n = field(divr, RCC_PLL1DIVR_N1, RCC_PLL1DIVR_N1_Pos) + 1u;
  const std::uint64_t p = field(divr, RCC_PLL1DIVR_P1, RCC_PLL1DIVR_P1_Pos) + 1u;
  const std::uint64_t frac = (RCC->PLLCFGR & RCC_PLLCFGR_PLL1FRACEN) != 0
                                 ? field(RCC->PLL1FRACR, RCC_PLL1FRACR_FRACN1, RCC_PLL1FRACR_FRACN1_Pos)
                                 : 0u;
  const std::uint64_t numerator = std::uint64_t{pll_input_hz()} * (n * kFracDenominator + frac);
  return static_cast<std::uint32_t>(numerator / (std::uint64_t{m} * kFracDenominator * p));
}

std::uint32_t prescaler_shift(std::uint32_t reg, std::uint32_t mask, std::uint32_t pos) {
  return D1CorePrescTable[field(reg, mask, pos)];
}

// ---------------------------------------------------------------------------
// Oscillators and PLL1
// ---------------------------------------------------------------------------

HAL_StatusTypeDef configure_hse(std::uint32_t state) {
  if (state != RCC_HSE_OFF && state != RCC_HSE_ON && state != RCC_HSE_BYPASS) return HAL_ERROR;

  const std::uint32_t cr = RCC->CR;
  const bool running_as_asked = (cr & RCC_CR_HSEON) != 0 && (cr & RCC_CR_HSERDY) != 0 &&
                                (cr & RCC_CR_HSEBYP) == (state & RCC_CR_HSEBYP) && state != RCC_HSE_OFF;
  if (running_as_asked) return HAL_OK;
  const std::uint32_t sws = system_clock_source();
  const bool in_use = sws == RCC_CFGR_SW_HSE || (sws == RCC_CFGR_SW_PLL1 && pll_source() == RCC_PLLCKSELR_PLLSRC_HSE);
  if (in_use) return HAL_ERROR;  // the clock the core runs on cannot be stopped

  // HSEBYP may change only while the oscillator is off.
  device::clear_bits(RCC->CR, RCC_CR_HSEON);
  if (hal::wait_until([] { return (RCC->CR & RCC_CR_HSERDY) == 0; }, kHseStartupMs) != HAL_OK) return HAL_TIMEOUT;
  if (state == RCC_HSE_OFF) {
    device::clear_bits(RCC->CR, RCC_CR_HSEBYP);
    return HAL_OK;
  }
  device::modify_bits(RCC->CR, RCC_CR_HSEBYP, state & RCC_CR_HSEBYP);
  device::set_bits(RCC->CR, RCC_CR_HSEON);
  return hal::wait_until([] { return (RCC->CR & RCC_CR_HSERDY) != 0; }, kHseStartupMs);
}

bool pll_parameters_valid(const RCC_PLLInitTypeDef& pll) {
  const bool source_ok = pll.PLLSource == RCC_PLLSOURCE_HSI || pll.PLLSource == RCC_PLLSOURCE_CSI ||
                         pll.PLLSource == RCC_PLLSOURCE_HSE;
  const bool m_ok = pll.PLLM >= 1 && pll.PLLM <= 63;
  const bool n_ok = pll.PLLN >= 4 && pll.PLLN <= 512;
  const bool p_ok = pll.PLLP >= 2 && pll.PLLP <= 128 && pll.PLLP % 2 == 0;  // PLL1 P divides by even factors only
  const bool q_ok = pll.PLLQ >= 1 && pll.PLLQ <= 128;
  const bool r_ok = pll.PLLR >= 1 && pll.PLLR <= 128;
  const bool range_ok = (pll.PLLRGE & ~RCC_PLLCFGR_PLL1RGE) == 0 && (pll.PLLVCOSEL & ~RCC_PLLCFGR_PLL1VCOSEL) == 0;
  const bool frac_ok = pll.PLLFRACN < kFracDenominator;
  return source_ok && m_ok && n_ok && p_ok && q_ok && r_ok && range_ok && frac_ok;
}

HAL_StatusTypeDef stop_pll1() {
  device::clear_bits(RCC->CR, RCC_CR_PLL1ON);
  return hal::wait_until([] { return (RCC->CR & RCC_CR_PLL1RDY) == 0; }, kPllLockMs);
}

HAL_StatusTypeDef configure_pll1(const RCC_PLLInitTypeDef& pll) {
  if (pll.PLLState == RCC_PLL_NONE) return HAL_OK;
  if (pll.PLLState != RCC_PLL_ON && pll.PLLState != RCC_PLL_OFF) return HAL_ERROR;
  if (system_clock_source() == RCC_CFGR_SW_PLL1) return HAL_ERROR;  // cannot retune the running clock
  if (pll.PLLState == RCC_PLL_ON && !pll_parameters_valid(pll)) return HAL_ERROR;
  // The reference source is shared by the three PLLs and changes only while all are off.
  if (pll.PLLState == RCC_PLL_ON && pll.PLLSource != pll_source() &&
      (RCC->CR & (RCC_CR_PLL2ON | RCC_CR_PLL3ON)) != 0) {
    return HAL_ERROR;
  }

  if (stop_pll1() != HAL_OK) return HAL_TIMEOUT;
  constexpr std::uint32_t outputs = RCC_PLLCFGR_DIVP1EN | RCC_PLLCFGR_DIVQ1EN | RCC_PLLCFGR_DIVR1EN;
  if (pll.PLLState == RCC_PLL_OFF) {
    device::clear_bits(RCC->PLLCFGR, outputs);
    return HAL_OK;
  }

  device::modify_bits(RCC->PLLCKSELR, RCC_PLLCKSELR_PLLSRC | RCC_PLLCKSELR_DIVM1,
                      pll.PLLSource | (pll.PLLM << RCC_PLLCKSELR_DIVM1_Pos));
  RCC->PLL1DIVR = ((pll.PLLN - 1) << RCC_PLL1DIVR_N1_Pos) | ((pll.PLLP - 1) << RCC_PLL1DIVR_P1_Pos) |
                  ((pll.PLLQ - 1) << RCC_PLL1DIVR_Q1_Pos) | ((pll.PLLR - 1) << RCC_PLL1DIVR_R1_Pos);
  // FRACN1 reaches the modulator on a 0 -> 1 edge of PLL1FRACEN; integer mode leaves it off.
  device::clear_bits(RCC->PLLCFGR, RCC_PLLCFGR_PLL1FRACEN);
  RCC->PLL1FRACR = pll.PLLFRACN << RCC_PLL1FRACR_FRACN1_Pos;
  const std::uint32_t fractional = pll.PLLFRACN != 0 ? RCC_PLLCFGR_PLL1FRACEN : 0u;
  device::modify_bits(RCC->PLLCFGR, RCC_PLLCFGR_PLL1RGE | RCC_PLLCFGR_PLL1VCOSEL,
                      pll.PLLRGE | pll.PLLVCOSEL | outputs | fractional);

  device::set_bits(RCC->CR, RCC_CR_PLL1ON);
  return hal::wait_until([] { return (RCC->CR & RCC_CR_PLL1RDY) != 0; }, kPllLockMs);
}

// ---------------------------------------------------------------------------
// System clock switch and bus dividers
// ---------------------------------------------------------------------------

struct Divider {
  std::uint32_t clock_type;
  reg32 RCC_TypeDef::*reg;
  std::uint32_t mask;
  std::uint32_t RCC_ClkInitTypeDef::*value;
};

constexpr std::array<Divider, 6> kDividers{{
    {RCC_CLOCKTYPE_SYSCLK, &RCC_TypeDef::D1CFGR, RCC_D1CFGR_D1CPRE, &RCC_ClkInitTypeDef::SYSCLKDivider},
    {RCC_CLOCKTYPE_HCLK, &RCC_TypeDef::D1CFGR, RCC_D1CFGR_HPRE, &RCC_ClkInitTypeDef::AHBCLKDivider},
    {RCC_CLOCKTYPE_D1PCLK1, &RCC_TypeDef::D1CFGR, RCC_D1CFGR_D1PPRE, &RCC_ClkInitTypeDef::APB3CLKDivider},
    {RCC_CLOCKTYPE_PCLK1, &RCC_TypeDef::D2CFGR, RCC_D2CFGR_D2PPRE1, &RCC_ClkInitTypeDef::APB1CLKDivider},
    {RCC_CLOCKTYPE_PCLK2, &RCC_TypeDef::D2CFGR, RCC_D2CFGR_D2PPRE2, &RCC_ClkInitTypeDef::APB2CLKDivider},
    {RCC_CLOCKTYPE_D3PCLK1, &RCC_TypeDef::D3CFGR, RCC_D3CFGR_D3PPRE, &RCC_ClkInitTypeDef::APB4CLKDivider},
}};

bool dividers_valid(const RCC_ClkInitTypeDef& clk) {
  for (const Divider& d : kDividers) {
    if ((clk.ClockType & d.clock_type) != 0 && (clk.*d.value & ~d.mask) != 0) return false;
  }
  return true;
}

// A larger field value divides more. Dividers that slow their clock go in
// before the system clock switch, those that speed it up after it, so no bus
// ever runs faster than both the old and the new setting allow.
void apply_dividers(const RCC_ClkInitTypeDef& clk, bool slowing) {
  for (const Divider& d : kDividers) {
    if ((clk.ClockType & d.clock_type) == 0) continue;
    volatile std::uint32_t& reg = RCC->*d.reg;
    const std::uint32_t current = reg & d.mask;
    const std::uint32_t wanted = clk.*d.value;
    if (slowing ? wanted > current : wanted < current) device::modify_bits(reg, d.mask, wanted);
  }
}

bool source_ready(std::uint32_t source) {
  const std::uint32_t cr = RCC->CR;
  switch (source) {
    case RCC_SYSCLKSOURCE_HSI:
      return (cr & RCC_CR_HSIRDY) != 0;
    case RCC_SYSCLKSOURCE_CSI:
      return (cr & RCC_CR_CSIRDY) != 0;
    case RCC_SYSCLKSOURCE_HSE:
      return (cr & RCC_CR_HSERDY) != 0;
    case RCC_SYSCLKSOURCE_PLLCLK:
      return (cr & RCC_CR_PLL1RDY) != 0;
    default:
      return false;
  }
}

HAL_StatusTypeDef switch_system_clock(std::uint32_t source) {
  if (!source_ready(source)) return HAL_ERROR;
  device::modify_bits(RCC->CFGR, RCC_CFGR_SW, source << RCC_CFGR_SW_Pos);
  return hal::wait_until([source] { return system_clock_source() == source; }, kClockSwitchMs);
}

HAL_StatusTypeDef set_flash_latency(std::uint32_t latency) {
  device::modify_bits(FLASH->ACR, FLASH_ACR_LATENCY, latency << FLASH_ACR_LATENCY_Pos);
  // The new wait states are in force once the register reads them back.
  return (FLASH->ACR & FLASH_ACR_LATENCY) == latency << FLASH_ACR_LATENCY_Pos ? HAL_OK : HAL_ERROR;
}

}  // namespace

namespace hal {

std::uint32_t hsi_frequency() noexcept {
  return kHsiHz >> field(RCC->CR, RCC_CR_HSIDIV, RCC_CR_HSIDIV_Pos);
}

void update_core_clocks() noexcept {
  SystemCoreClock = HAL_RCC_GetSysClockFreq() >> prescaler_shift(RCC->D1CFGR, RCC_D1CFGR_D1CPRE, RCC_D1CFGR_D1CPRE_Pos);
  SystemD2Clock = SystemCoreClock >> prescaler_shift(RCC->D1CFGR, RCC_D1CFGR_HPRE, RCC_D1CFGR_HPRE_Pos);
}

}  // namespace hal

HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef* RCC_OscInitStruct) {
  if (RCC_OscInitStruct == nullptr) return HAL_ERROR;
  const RCC_OscInitTypeDef& osc = *RCC_OscInitStruct;
  // This layer drives the crystal oscillator and PLL1 only; the board needs no other.
  if ((osc.OscillatorType & ~RCC_OSCILLATORTYPE_HSE) != 0) return HAL_ERROR;

  if ((osc.OscillatorType & RCC_OSCILLATORTYPE_HSE) != 0) {
    if (const HAL_StatusTypeDef status = configure_hse(osc.HSEState); status != HAL_OK) return status;
  }
  return configure_pll1(osc.PLL);
}

HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef* RCC_ClkInitStruct, std::uint32_t FLatency) {
  if (RCC_ClkInitStruct == nullptr || FLatency > FLASH_ACR_LATENCY_MAX) return HAL_ERROR;
  const RCC_ClkInitTypeDef& clk = *RCC_ClkInitStruct;
  if (!dividers_valid(clk)) return HAL_ERROR;

  // More wait states before the clock gets faster, fewer only after it is slower.
  const std::uint32_t latency_now = FLASH->ACR & FLASH_ACR_LATENCY;
  if (FLatency > latency_now && set_flash_latency(FLatency) != HAL_OK) return HAL_ERROR;

  apply_dividers(clk, /*slowing=*/true);
  if ((clk.ClockType & RCC_CLOCKTYPE_SYSCLK) != 0) {
    if (const HAL_StatusTypeDef status = switch_system_clock(clk.SYSCLKSource); status != HAL_OK) return status;
  }
  apply_dividers(clk, /*slowing=*/false);

  if (FLatency < latency_now && set_flash_latency(FLatency) != HAL_OK) return HAL_ERROR;

  hal::update_core_clocks();
  return HAL_InitTick(hal::tick_priority());
}

HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(RCC_PeriphCLKInitTypeDef* PeriphClkInit) {
  if (PeriphClkInit == nullptr) return HAL_ERROR;
  const RCC_PeriphCLKInitTypeDef& p = *PeriphClkInit;
  if ((p.PeriphClockSelection & ~(RCC_PERIPHCLK_USART16 | RCC_PERIPHCLK_USART234578)) != 0) return HAL_ERROR;

  const bool usart16 = (p.PeriphClockSelection & RCC_PERIPHCLK_USART16) != 0;
  const bool usart234578 = (p.PeriphClockSelection & RCC_PERIPHCLK_USART234578) != 0;
  if ((usart16 && p.Usart16ClockSelection > RCC_USARTSEL_LSE) ||
      (usart234578 && p.Usart234578ClockSelection > RCC_USARTSEL_LSE)) {
    return HAL_ERROR;
  }
  if (usart16) {
    device::modify_bits(RCC->D2CCIP2R, RCC_D2CCIP2R_USART16SEL,
                        p.Usart16ClockSelection << RCC_D2CCIP2R_USART16SEL_Pos);
  }
  if (usart234578) {
    device::modify_bits(RCC->D2CCIP2R, RCC_D2CCIP2R_USART234578SEL,
                        p.Usart234578ClockSelection << RCC_D2CCIP2R_USART234578SEL_Pos);
  }
  return HAL_OK;
}

std::uint32_t HAL_RCC_GetSysClockFreq(void) {
  switch (system_clock_source()) {
    case RCC_CFGR_SW_CSI:
      return kCsiHz;
    case RCC_CFGR_SW_HSE:
      return kHseHz;
    case RCC_CFGR_SW_PLL1:
      return pll1_p_hz();
    default:
      return hal::hsi_frequency();
  }
}

std::uint32_t HAL_RCC_GetHCLKFreq(void) {
  const std::uint32_t d1cfgr = RCC->D1CFGR;
  const std::uint32_t core = HAL_RCC_GetSysClockFreq() >> prescaler_shift(d1cfgr, RCC_D1CFGR_D1CPRE, RCC_D1CFGR_D1CPRE_Pos);
  return core >> prescaler_shift(d1cfgr, RCC_D1CFGR_HPRE, RCC_D1CFGR_HPRE_Pos);
}

std::uint32_t HAL_RCC_GetPCLK1Freq(void) {
  return HAL_RCC_GetHCLKFreq() >> prescaler_shift(RCC->D2CFGR, RCC_D2CFGR_D2PPRE1, RCC_D2CFGR_D2PPRE1_Pos);
}

std::uint32_t HAL_RCC_GetPCLK2Freq(void) {
  return HAL_RCC_GetHCLKFreq() >> prescaler_shift(RCC->D2CFGR, RCC_D2CFGR_D2PPRE2, RCC_D2CFGR_D2PPRE2_Pos);
}
