// Reset-time clock set-up and the clock globals.
#include "system_stm32h7xx.h"

#include "stm32h7xx_hal.h"

std::uint32_t SystemCoreClock = 64'000'000;  // HSI, the reset system clock
std::uint32_t SystemD2Clock = 64'000'000;

// Field values 0-7 divide by 1; 8-15 by 2, 4, 8, 16, 64, 128, 256, 512.
const std::uint8_t D1CorePrescTable[16] = {0, 0, 0, 0, 1, 2, 3, 4, 1, 2, 3, 4, 6, 7, 8, 9};

namespace {

constexpr float kHsiHz = 64'000'000.0f;
constexpr float kCsiHz = 4'000'000.0f;
constexpr float kHseHz = 25'000'000.0f;
constexpr float kFracDenominator = 8192.0f;

// Only register reads and writes below: SystemInit runs before .data and .bss exist.

std::uint32_t flash_latency() { return FLASH->ACR & FLASH_ACR_LATENCY; }
void set_flash_latency(std::uint32_t latency) { device::modify_bits(FLASH->ACR, FLASH_ACR_LATENCY, latency); }

std::uint32_t field(std::uint32_t value, std::uint32_t mask, std::uint32_t pos) { return (value & mask) >> pos; }

float hsi_hz() { return kHsiHz / static_cast<float>(1u << field(RCC->CR, RCC_CR_HSIDIV, RCC_CR_HSIDIV_Pos)); }

float pll1_p_hz() {
  const std::uint32_t pllckselr = RCC->PLLCKSELR;
  const std::uint32_t m = field(pllckselr, RCC_PLLCKSELR_DIVM1, RCC_PLLCKSELR_DIVM1_Pos);
  if (m == 0) return 0.0f;
  float input = hsi_hz();
  switch (pllckselr & RCC_PLLCKSELR_PLLSRC) {
    case RCC_PLLCKSELR_PLLSRC_CSI:
      input = kCsiHz;
      break;
    case RCC_PLLCKSELR_PLLSRC_HSE:
      input = kHseHz;
      break;
    default:
      break;  // HSI, and the "no clock" setting taken as HSI
  }
  const std::uint32_t divr = RCC->PLL1DIVR;
  const float frac = (RCC->PLLCFGR & RCC_PLLCFGR_PLL1FRACEN) != 0
                         ? static_cast<float>(field(RCC->PLL1FRACR, RCC_PLL1FRACR_FRACN1, RCC_PLL1FRACR_FRACN1_Pos))
                         : 0.0f;
  const float n = static_cast<float>(field(divr, RCC_PLL1DIVR_N1, RCC_PLL1DIVR_N1_Pos) + 1u);
  const float p = static_cast<float>(field(divr, RCC_PLL1DIVR_P1, RCC_PLL1DIVR_P1_Pos) + 1u);
  const float vco = input / static_cast<float>(m) * (n + frac / kFracDenominator);
  return vco / p;
}

}  // namespace

void SystemInit(void) {
  // Seven wait states suit any clock. More of them go in before the clock tree
  // is reset, fewer only after it runs from HSI.
  if (flash_latency() < FLASH_ACR_LATENCY_MAX) set_flash_latency(FLASH_ACR_LATENCY_MAX);

  device::set_bits(RCC->CR, RCC_CR_HSION);
  RCC->CFGR = 0;  // system clock HSI; clock outputs and TIMPRE at reset
  RCC->CR = RCC->CR & ~RCC_CR_RESET_OFF;

  if (flash_latency() > FLASH_ACR_LATENCY_MAX) set_flash_latency(FLASH_ACR_LATENCY_MAX);

  RCC->D1CFGR = 0;
  RCC->D2CFGR = 0;
  RCC->D3CFGR = 0;
  RCC->PLLCKSELR = RCC_PLLCKSELR_RESET;
  RCC->PLLCFGR = RCC_PLLCFGR_RESET;
  RCC->PLL1DIVR = RCC_PLLxDIVR_RESET;
  RCC->PLL1FRACR = 0;
  RCC->PLL2DIVR = RCC_PLLxDIVR_RESET;
  RCC->PLL2FRACR = 0;
  RCC->PLL3DIVR = RCC_PLLxDIVR_RESET;
  RCC->PLL3FRACR = 0;
  device::clear_bits(RCC->CR, RCC_CR_HSEBYP);
  RCC->CIER = 0;

  // Early silicon (revision Y): the AXI SRAM must see one read at a time.
  if (field(DBGMCU->IDCODE, DBGMCU_IDCODE_REV_ID, DBGMCU_IDCODE_REV_ID_Pos) < DBGMCU_REV_ID_AXI_FIXED) {
    AXI_TARG7_FN_MOD = AXI_TARGx_FN_MOD_READ_ISS_OVERRIDE;
  }
  // FMC bank 1 is enabled at reset; nothing is wired to it.
  FMC_BCR1 = FMC_BCR1_BANK1_DISABLED;
}

void SystemCoreClockUpdate(void) {
  float system_hz = 0.0f;
  switch (field(RCC->CFGR, RCC_CFGR_SWS, RCC_CFGR_SWS_Pos)) {
    case RCC_CFGR_SW_CSI:
      system_hz = kCsiHz;
      break;
    case RCC_CFGR_SW_HSE:
      system_hz = kHseHz;
      break;
    case RCC_CFGR_SW_PLL1:
      system_hz = pll1_p_hz();
      break;
    default:
      system_hz = hsi_hz();
      break;
  }
  const std::uint32_t d1cfgr = RCC->D1CFGR;
  const auto system_clock = static_cast<std::uint32_t>(system_hz);
  SystemCoreClock = system_clock >> D1CorePrescTable[field(d1cfgr, RCC_D1CFGR_D1CPRE, RCC_D1CFGR_D1CPRE_Pos)];
  SystemD2Clock = SystemCoreClock >> D1CorePrescTable[field(d1cfgr, RCC_D1CFGR_HPRE, RCC_D1CFGR_HPRE_Pos)];
}
