// The clock globals from register states, and the tick the clock set-up leaves.
#include "board_fixture.h"
#include "host_registers.h"
#include "system_stm32h7xx.h"

namespace {

using board_test::BoardTest;

// One register state and the two frequencies expected from it. The name becomes part of the test
// name, so it must be unique and hold just letters, digits and underscores.
struct ClockState {
  const char* name;
  std::uint32_t cr, cfgr, pllckselr, pllcfgr, pll1divr, pll1fracr, d1cfgr;
  std::uint32_t core_hz, d2_hz;
};

// Multiplies by 191 + 1 and divides by 1 + 1: HSE 25 MHz / 5 = 5 MHz gives 960 MHz, then 480 MHz.
constexpr std::uint32_t kPll480 = (191u << RCC_PLL1DIVR_N1_Pos) | (1u << RCC_PLL1DIVR_P1_Pos);
constexpr std::uint32_t kHseM5 = RCC_PLLCKSELR_PLLSRC_HSE | (5u << RCC_PLLCKSELR_DIVM1_Pos);

// 64 MHz / 4 x (30 + 4096 / 8192) / 2 = 244 MHz, core divided by 2: a state whose
// fractional part and core prescaler both matter, and whose values floats hold exactly.
constexpr std::uint32_t kHsiM4 = RCC_PLLCKSELR_PLLSRC_HSI | (4u << RCC_PLLCKSELR_DIVM1_Pos);
constexpr std::uint32_t kPll244Frac = (29u << RCC_PLL1DIVR_N1_Pos) | (1u << RCC_PLL1DIVR_P1_Pos);

// HSIDIV is a power of two, so 3 divides 64 MHz by 8. The row with PLL1 selected but DIVM1 at 0
// expects 0 Hz, because that prescaler is off and there is nothing to divide by.
const ClockState kStates[] = {
    {"HsiAtReset", 0, 0, RCC_PLLCKSELR_RESET, 0, RCC_PLLxDIVR_RESET, 0, 0, 64'000'000, 64'000'000},
    {"HsiDividedBy8", 3u << RCC_CR_HSIDIV_Pos, 0, 0, 0, 0, 0, 0, 8'000'000, 8'000'000},
    {"Csi", 0, RCC_CFGR_SWS_CSI, 0, 0, 0, 0, 0, 4'000'000, 4'000'000},
    {"HseWithAhbHalved", 0, RCC_CFGR_SWS_HSE, 0, 0, 0, 0, RCC_HCLK_DIV2, 25'000'000, 12'500'000},
    {"WorkingPll1", 0, RCC_CFGR_SWS_PLL1, kHseM5, 0, kPll480, 0, RCC_HCLK_DIV2 | RCC_APB3_DIV2, 480'000'000,
     240'000'000},
    {"Pll1WithoutPrescaler", 0, RCC_CFGR_SWS_PLL1, RCC_PLLCKSELR_PLLSRC_HSE, 0, kPll480, 0, RCC_HCLK_DIV2, 0, 0},
    {"Pll1FractionalFromHsi", 0, RCC_CFGR_SWS_PLL1, kHsiM4, RCC_PLLCFGR_PLL1FRACEN, kPll244Frac,
     4096u << RCC_PLL1FRACR_FRACN1_Pos, 8u << RCC_D1CFGR_D1CPRE_Pos, 122'000'000, 122'000'000},
};

class ClockUpdate : public BoardTest, public ::testing::WithParamInterface<ClockState> {};

TEST_P(ClockUpdate, DerivesCoreAndBusClockFromTheRegisters) {
  const ClockState& s = GetParam();
  RCC->CR = s.cr;
  RCC->CFGR = s.cfgr;
  RCC->PLLCKSELR = s.pllckselr;
  RCC->PLLCFGR = s.pllcfgr;
  RCC->PLL1DIVR = s.pll1divr;
  RCC->PLL1FRACR = s.pll1fracr;
  RCC->D1CFGR = s.d1cfgr;
  // No row expects 1 Hz, so a global that the update leaves alone fails, even in the row that
  // expects 0.
  SystemCoreClock = 1;
  SystemD2Clock = 1;

  SystemCoreClockUpdate();

  EXPECT_EQ(SystemCoreClock, s.core_hz);
  EXPECT_EQ(SystemD2Clock, s.d2_hz);
  // The vendor layer reads the same tree.
  EXPECT_EQ(HAL_RCC_GetHCLKFreq(), s.d2_hz);
}

INSTANTIATE_TEST_SUITE_P(States, ClockUpdate, ::testing::ValuesIn(kStates),
                         [](const auto& info) { return std::string(info.param.name); });

// Zeroed registers mean HSI undivided, 64 MHz. SysTick counts LOAD + 1 cycles, so 64,000,000 /
// 1000 - 1 = 63,999 makes 1 ms.
TEST_F(BoardTest, HalInitArmsA1kHzTickFromHsiAtLowestPriority) {
  ASSERT_EQ(HAL_Init(), HAL_OK);

  EXPECT_EQ(SystemCoreClock, 64'000'000u);
  EXPECT_EQ(SystemD2Clock, 64'000'000u);
  EXPECT_EQ(SysTick->LOAD, 63'999u);
  EXPECT_EQ(SysTick->CTRL, SysTick_CTRL_CLKSOURCE | SysTick_CTRL_TICKINT | SysTick_CTRL_ENABLE);
  EXPECT_EQ(SCB->SHPR[11], 0xF0u);  // SysTick, priority 15
  EXPECT_EQ(SCB->AIRCR, SCB_AIRCR_VECTKEY | (3u << SCB_AIRCR_PRIGROUP_Pos));
  EXPECT_NE(RCC->APB4ENR & RCC_APB4ENR_SYSCFGEN, 0u) << "HAL_MspInit enables SYSCFG";
}

TEST_F(BoardTest, ClockConfigurationOfTheBoardGives480And240MHzAndRearmsTheTick) {
  ASSERT_EQ(HAL_Init(), HAL_OK);
  // PLL1 locked as HAL_RCC_OscConfig leaves it, the switch status already on PLL1
  // (host memory does not switch by itself), flash at its reset latency.
  board_test::set_working_clock_tree();
  // The helper has already written the final dividers. Clearing them makes the checks below depend
  // on what HAL_RCC_ClockConfig writes.
  RCC->D1CFGR = 0;
  RCC->D2CFGR = 0;
  RCC->D3CFGR = 0;
  FLASH->ACR = FLASH_ACR_LATENCY_MAX;

  RCC_ClkInitTypeDef clk{};
  clk.ClockType = RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_D1PCLK1 | RCC_CLOCKTYPE_PCLK1 |
                  RCC_CLOCKTYPE_PCLK2 | RCC_CLOCKTYPE_D3PCLK1;
  clk.SYSCLKSource = RCC_SYSCLKSOURCE_PLLCLK;
  clk.AHBCLKDivider = RCC_HCLK_DIV2;
  clk.APB3CLKDivider = RCC_APB3_DIV2;
  clk.APB1CLKDivider = RCC_APB1_DIV2;
  clk.APB2CLKDivider = RCC_APB2_DIV2;
  clk.APB4CLKDivider = RCC_APB4_DIV2;
  ASSERT_EQ(HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_4), HAL_OK);

  EXPECT_EQ(RCC->CFGR & RCC_CFGR_SW, RCC_CFGR_SW_PLL1);
  EXPECT_EQ(RCC->D1CFGR, RCC_HCLK_DIV2 | RCC_APB3_DIV2);
  EXPECT_EQ(RCC->D2CFGR, RCC_APB1_DIV2 | RCC_APB2_DIV2);
  EXPECT_EQ(RCC->D3CFGR, RCC_APB4_DIV2);
  EXPECT_EQ(FLASH->ACR & FLASH_ACR_LATENCY, 4u);
  // 25 MHz / 5 x 192 / 2 is the core clock; the AHB halves it to 240 MHz, and the APBs halve that
  // again to 120 MHz.
  EXPECT_EQ(SystemCoreClock, 480'000'000u);
  EXPECT_EQ(SystemD2Clock, 240'000'000u);
  EXPECT_EQ(HAL_RCC_GetPCLK1Freq(), 120'000'000u);
  EXPECT_EQ(HAL_RCC_GetPCLK2Freq(), 120'000'000u);
  // The reload set by HAL_Init for 64 MHz would tick 7.5 times too fast at 480 MHz; 480,000,000 /
  // 1000 - 1 brings it back to 1 ms.
  EXPECT_EQ(SysTick->LOAD, 479'999u);
  EXPECT_EQ(SCB->SHPR[11], 0xF0u);
}

// The readiness check must come before the write to SW: the request fails and SW keeps HSI, the
// zero that SetUp left there.
TEST_F(BoardTest, ClockSwitchToASourceThatIsNotReadyFails) {
  RCC->CR = RCC_CR_HSION | RCC_CR_HSIRDY;  // PLL1 not locked
  RCC_ClkInitTypeDef clk{};
  clk.ClockType = RCC_CLOCKTYPE_SYSCLK;
  clk.SYSCLKSource = RCC_SYSCLKSOURCE_PLLCLK;
  EXPECT_EQ(HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_7), HAL_ERROR);
  EXPECT_EQ(RCC->CFGR & RCC_CFGR_SW, RCC_CFGR_SW_HSI);
}

TEST_F(BoardTest, SystemInitReturnsTheClockTreeToResetAndAppliesTheAxiFixOnEarlySilicon) {
  for (const std::uint32_t rev_id : {0x1003u, 0x2003u}) {
    // Starts each revision from zero, or the AXI value written for 0x1003 would still stand for
    // 0x2003.
    host::reset_registers();
    // The clock and flash values set here differ from those expected after SystemInit, so one that
    // it leaves alone fails.
    RCC->CR = RCC_CR_HSEON | RCC_CR_HSEBYP | RCC_CR_PLL1ON | RCC_CR_CSION | RCC_CR_HSI48ON;
    RCC->CFGR = RCC_CFGR_SW_PLL1;
    RCC->D1CFGR = RCC_HCLK_DIV2;
    FLASH->ACR = 2;
    DBGMCU->IDCODE = rev_id << DBGMCU_IDCODE_REV_ID_Pos;

    SystemInit();

    EXPECT_EQ(RCC->CR, RCC_CR_HSION);
    EXPECT_EQ(RCC->CFGR, 0u);
    EXPECT_EQ(RCC->D1CFGR, 0u);
    EXPECT_EQ(RCC->PLLCKSELR, 0x02020200u);
    EXPECT_EQ(RCC->PLLCFGR, 0x01FF0000u);
    EXPECT_EQ(RCC->PLL1DIVR, 0x01010280u);
    EXPECT_EQ(FLASH->ACR & FLASH_ACR_LATENCY, 7u);
    EXPECT_EQ(FMC_BCR1, 0x000030D2u);
    // Revisions below 0x2000 need the write: 0x1003 expects 1, while 0x2003 expects the 0 from the
    // reset.
    EXPECT_EQ(AXI_TARG7_FN_MOD, rev_id < 0x2000 ? 1u : 0u) << "REV_ID 0x" << std::hex << rev_id;
  }
}

}  // namespace
