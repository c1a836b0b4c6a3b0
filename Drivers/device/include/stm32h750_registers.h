// Register map of the STM32H750VBTx: the blocks, base addresses and bits that
// this firmware touches, named as the reference manual (RM0433) and the
// ARMv7-M architecture manual spell them. Nothing here is used that the
// firmware does not need.
#pragma once

#include <cstddef>
#include <cstdint>

#include "register_access.h"

using reg32 = volatile std::uint32_t;

// ---------------------------------------------------------------------------
// Interrupt numbers (device interrupts from 0, system exceptions negative)
// ---------------------------------------------------------------------------
enum IRQn_Type : std::int16_t {
  // Negative values make the exception number IRQn + 16 hold for system exceptions and device
  // interrupts alike: SysTick is -1 + 16 = 15, EXTI0 is 6 + 16 = 22. The signed underlying type is
  // what lets both share one enum, so test the sign before using a value as an NVIC array index.
  NonMaskableInt_IRQn = -14,
  HardFault_IRQn = -13,
  MemoryManagement_IRQn = -12,
  BusFault_IRQn = -11,
  UsageFault_IRQn = -10,
  SVCall_IRQn = -5,
  DebugMonitor_IRQn = -4,
  PendSV_IRQn = -2,
  SysTick_IRQn = -1,
  EXTI0_IRQn = 6,
  DMA1_Stream0_IRQn = 11,
  USART1_IRQn = 37,
  USART2_IRQn = 38,
  DMA2_Stream7_IRQn = 70,
};

// The implemented bits are the upper ones of each 8-bit priority field, so a level is shifted left
// by 8 - 4 = 4 before it is stored: level 5 becomes 0x50. Levels run from 0, the most urgent, to
// 15; the low four bits of the byte read as zero.
inline constexpr std::uint32_t NVIC_PRIO_BITS = 4;  // priority bits the M7 of this part implements
// Device interrupts run from 0 to 149. The vector table holds the 16 system entries in front of
// them, 166 words in all.
inline constexpr std::uint32_t DEVICE_IRQ_COUNT = 150;

// ---------------------------------------------------------------------------
// Memory map
// ---------------------------------------------------------------------------
inline constexpr std::uintptr_t FLASH_BANK1_BASE = 0x08000000u;
inline constexpr std::uintptr_t D1_AXISRAM_BASE = 0x24000000u;
// 512 KiB, so the first address past the region is 0x24080000.
inline constexpr std::uintptr_t D1_AXISRAM_SIZE = 0x00080000u;

inline constexpr std::uintptr_t TIM5_BASE = 0x40000C00u;
inline constexpr std::uintptr_t USART2_BASE = 0x40004400u;
inline constexpr std::uintptr_t USART1_BASE = 0x40011000u;
inline constexpr std::uintptr_t DMA1_BASE = 0x40020000u;
inline constexpr std::uintptr_t DMA2_BASE = 0x40020400u;
inline constexpr std::uintptr_t DMAMUX1_BASE = 0x40020800u;
inline constexpr std::uintptr_t AXI_GPV_BASE = 0x51000000u;
// Base of the flash interface registers, not of the flash memory, which starts at
// FLASH_BANK1_BASE. The R in this name and in FMC_R_BASE marks the register block.
inline constexpr std::uintptr_t FLASH_R_BASE = 0x52002000u;
inline constexpr std::uintptr_t FMC_R_BASE = 0x52004000u;
inline constexpr std::uintptr_t EXTI_BASE = 0x58000000u;
inline constexpr std::uintptr_t SYSCFG_BASE = 0x58000400u;
inline constexpr std::uintptr_t GPIOA_BASE = 0x58020000u;
inline constexpr std::uintptr_t GPIOB_BASE = 0x58020400u;
inline constexpr std::uintptr_t GPIOC_BASE = 0x58020800u;
inline constexpr std::uintptr_t GPIOD_BASE = 0x58020C00u;
inline constexpr std::uintptr_t GPIOH_BASE = 0x58021C00u;
inline constexpr std::uintptr_t RCC_BASE = 0x58024400u;
inline constexpr std::uintptr_t PWR_BASE = 0x58024800u;
inline constexpr std::uintptr_t DBGMCU_BASE = 0x5C001000u;

// The core blocks below are offsets from this one base, which the ARMv7-M architecture fixes;
// SCB_BASE, for example, comes out as 0xE000ED00.
inline constexpr std::uintptr_t SCS_BASE = 0xE000E000u;
inline constexpr std::uintptr_t SysTick_BASE = SCS_BASE + 0x0010u;
inline constexpr std::uintptr_t NVIC_BASE = SCS_BASE + 0x0100u;
inline constexpr std::uintptr_t SCB_BASE = SCS_BASE + 0x0D00u;

// DMA streams: 0x10 past the controller, 0x18 apart.
inline constexpr std::uintptr_t dma_stream_base(std::uintptr_t controller, unsigned stream) {
  // The 0x10 skips the four shared flag registers of DMA_TypeDef. DMA2 stream 7 gives 0x40020400 +
  // 0x10 + 0x18 * 7 = 0x400204B8. The stream number is not range-checked: 8 or more yields an
  // address past the last stream.
  return controller + 0x10u + 0x18u * stream;
}

// Single registers that start-up writes outside any block.
inline constexpr std::uintptr_t AXI_TARG7_FN_MOD_ADDR = AXI_GPV_BASE + 0x8108u;
inline constexpr std::uintptr_t FMC_BCR1_ADDR = FMC_R_BASE + 0x0000u;

// ---------------------------------------------------------------------------
// RCC: reset and clock control
// ---------------------------------------------------------------------------
struct RCC_TypeDef {
  // Field order is the register layout, so the RESERVED words must stay: dropping one would move
  // each later register by four bytes. The offset comments are checked at a few points by the
  // assertions after the struct.
  reg32 CR;          // 0x000
  reg32 HSICFGR;     // 0x004
  reg32 CRRCR;       // 0x008
  reg32 CSICFGR;     // 0x00C
  reg32 CFGR;        // 0x010
  reg32 RESERVED1;   // 0x014
  reg32 D1CFGR;      // 0x018
  reg32 D2CFGR;      // 0x01C
  reg32 D3CFGR;      // 0x020
  reg32 RESERVED2;   // 0x024
  reg32 PLLCKSELR;   // 0x028
  reg32 PLLCFGR;     // 0x02C
  reg32 PLL1DIVR;    // 0x030
  reg32 PLL1FRACR;   // 0x034
  reg32 PLL2DIVR;    // 0x038
  reg32 PLL2FRACR;   // 0x03C
  reg32 PLL3DIVR;    // 0x040
  reg32 PLL3FRACR;   // 0x044
  reg32 RESERVED3;   // 0x048
  reg32 D1CCIPR;     // 0x04C
  reg32 D2CCIP1R;    // 0x050
  reg32 D2CCIP2R;    // 0x054
  reg32 D3CCIPR;     // 0x058
  reg32 RESERVED4;   // 0x05C
  reg32 CIER;        // 0x060
  reg32 CIFR;        // 0x064
  reg32 CICR;        // 0x068
  reg32 RESERVED5;   // 0x06C
  reg32 BDCR;        // 0x070
  reg32 CSR;         // 0x074
  reg32 RESERVED6;   // 0x078
  reg32 AHB3RSTR;    // 0x07C
  reg32 AHB1RSTR;    // 0x080
  reg32 AHB2RSTR;    // 0x084
  reg32 AHB4RSTR;    // 0x088
  reg32 APB3RSTR;    // 0x08C
  reg32 APB1LRSTR;   // 0x090
  reg32 APB1HRSTR;   // 0x094
  reg32 APB2RSTR;    // 0x098
  reg32 APB4RSTR;    // 0x09C
  reg32 GCR;         // 0x0A0
  reg32 RESERVED7;   // 0x0A4
  reg32 D3AMR;       // 0x0A8
  // Nine words fill 0x0AC to 0x0CF and bring RSR to 0x0D0.
  reg32 RESERVED8[9];  // 0x0AC
  reg32 RSR;         // 0x0D0
  reg32 AHB3ENR;     // 0x0D4
  reg32 AHB1ENR;     // 0x0D8
  reg32 AHB2ENR;     // 0x0DC
  reg32 AHB4ENR;     // 0x0E0
  reg32 APB3ENR;     // 0x0E4
  reg32 APB1LENR;    // 0x0E8
  reg32 APB1HENR;    // 0x0EC
  reg32 APB2ENR;     // 0x0F0
  reg32 APB4ENR;     // 0x0F4
};
// Each asserted field lies behind one or more reserved gaps, so a wrong gap size stops the build
// instead of sending writes to a neighbouring register. The last one, on APB4ENR, pins the end of
// the struct.
static_assert(offsetof(RCC_TypeDef, PLLCKSELR) == 0x028);
static_assert(offsetof(RCC_TypeDef, D2CCIP2R) == 0x054);
static_assert(offsetof(RCC_TypeDef, CIER) == 0x060);
static_assert(offsetof(RCC_TypeDef, RSR) == 0x0D0);
static_assert(offsetof(RCC_TypeDef, APB4ENR) == 0x0F4);

// RCC_CR
inline constexpr std::uint32_t RCC_CR_HSION = 1u << 0;
inline constexpr std::uint32_t RCC_CR_HSIKERON = 1u << 1;
// An ON bit is a request and the matching RDY bit the answer from the hardware. Wait for RDY
// before selecting the source as system clock or feeding a PLL from it.
inline constexpr std::uint32_t RCC_CR_HSIRDY = 1u << 2;
inline constexpr std::uint32_t RCC_CR_HSIDIV_Pos = 3;
inline constexpr std::uint32_t RCC_CR_HSIDIV = 3u << 3;
inline constexpr std::uint32_t RCC_CR_HSIDIVF = 1u << 5;
inline constexpr std::uint32_t RCC_CR_CSION = 1u << 7;
inline constexpr std::uint32_t RCC_CR_CSIRDY = 1u << 8;
inline constexpr std::uint32_t RCC_CR_CSIKERON = 1u << 9;
inline constexpr std::uint32_t RCC_CR_HSI48ON = 1u << 12;
inline constexpr std::uint32_t RCC_CR_HSI48RDY = 1u << 13;
inline constexpr std::uint32_t RCC_CR_D1CKRDY = 1u << 14;
inline constexpr std::uint32_t RCC_CR_D2CKRDY = 1u << 15;
inline constexpr std::uint32_t RCC_CR_HSEON = 1u << 16;
inline constexpr std::uint32_t RCC_CR_HSERDY = 1u << 17;
// The bypass bit can be changed only while the HSE is off, so it has to be set before HSEON.
inline constexpr std::uint32_t RCC_CR_HSEBYP = 1u << 18;
inline constexpr std::uint32_t RCC_CR_HSECSSON = 1u << 19;
inline constexpr std::uint32_t RCC_CR_PLL1ON = 1u << 24;
inline constexpr std::uint32_t RCC_CR_PLL1RDY = 1u << 25;
inline constexpr std::uint32_t RCC_CR_PLL2ON = 1u << 26;
inline constexpr std::uint32_t RCC_CR_PLL2RDY = 1u << 27;
inline constexpr std::uint32_t RCC_CR_PLL3ON = 1u << 28;
inline constexpr std::uint32_t RCC_CR_PLL3RDY = 1u << 29;
// The oscillators and PLLs that a return to the reset clock tree switches off
// (HSI stays on: it is the reset system clock).
inline constexpr std::uint32_t RCC_CR_RESET_OFF = RCC_CR_CSION | RCC_CR_CSIKERON | RCC_CR_HSI48ON | RCC_CR_HSEON |
                                                  RCC_CR_HSECSSON | RCC_CR_PLL1ON | RCC_CR_PLL2ON | RCC_CR_PLL3ON;
// Pins the complement, which is the mask to AND into RCC_CR. The set bits are 7, 9, 12, 16, 19,
// 24, 26 and 28, together 0x15091280, and the inverse of that is 0xEAF6ED7F. Adding or dropping a
// source above has to be matched here. HSION is bit 0 and stays set in the mask.
static_assert(~RCC_CR_RESET_OFF == 0xEAF6ED7Fu);

// RCC_CFGR
inline constexpr std::uint32_t RCC_CFGR_SW_Pos = 0;
// SW asks for a system clock source and SWS reports the one in use. The switch takes time, so poll
// SWS after writing SW, and do not stop the old source until SWS shows the new one.
inline constexpr std::uint32_t RCC_CFGR_SW = 7u << 0;
inline constexpr std::uint32_t RCC_CFGR_SWS_Pos = 3;
inline constexpr std::uint32_t RCC_CFGR_SWS = 7u << 3;
inline constexpr std::uint32_t RCC_CFGR_SW_HSI = 0;
inline constexpr std::uint32_t RCC_CFGR_SW_CSI = 1;
inline constexpr std::uint32_t RCC_CFGR_SW_HSE = 2;
inline constexpr std::uint32_t RCC_CFGR_SW_PLL1 = 3;
inline constexpr std::uint32_t RCC_CFGR_TIMPRE = 1u << 15;
// The SWS values are the SW codes moved to the status field, ready to compare with CFGR &
// RCC_CFGR_SWS without shifting: PLL1 is 3 in SW and 3 << 3 = 0x18 here.
inline constexpr std::uint32_t RCC_CFGR_SWS_HSI = RCC_CFGR_SW_HSI << RCC_CFGR_SWS_Pos;
inline constexpr std::uint32_t RCC_CFGR_SWS_CSI = RCC_CFGR_SW_CSI << RCC_CFGR_SWS_Pos;
inline constexpr std::uint32_t RCC_CFGR_SWS_HSE = RCC_CFGR_SW_HSE << RCC_CFGR_SWS_Pos;
inline constexpr std::uint32_t RCC_CFGR_SWS_PLL1 = RCC_CFGR_SW_PLL1 << RCC_CFGR_SWS_Pos;

// RCC_D1CFGR, RCC_D2CFGR, RCC_D3CFGR
inline constexpr std::uint32_t RCC_D1CFGR_HPRE_Pos = 0;
// The prescaler fields hold codes, not divisors. In the four-bit fields HPRE and D1CPRE, values
// below 8 mean undivided and 8 means divide by 2; in the three-bit PPRE fields, values below 4
// mean undivided and 4 means divide by 2. Set the dividers before raising the system clock, so
// that no bus runs above its limit in between.
inline constexpr std::uint32_t RCC_D1CFGR_HPRE = 0xFu << 0;
inline constexpr std::uint32_t RCC_D1CFGR_D1PPRE_Pos = 4;
inline constexpr std::uint32_t RCC_D1CFGR_D1PPRE = 7u << 4;
inline constexpr std::uint32_t RCC_D1CFGR_D1CPRE_Pos = 8;
inline constexpr std::uint32_t RCC_D1CFGR_D1CPRE = 0xFu << 8;
inline constexpr std::uint32_t RCC_D2CFGR_D2PPRE1_Pos = 4;
inline constexpr std::uint32_t RCC_D2CFGR_D2PPRE1 = 7u << 4;
inline constexpr std::uint32_t RCC_D2CFGR_D2PPRE2_Pos = 8;
inline constexpr std::uint32_t RCC_D2CFGR_D2PPRE2 = 7u << 8;
inline constexpr std::uint32_t RCC_D3CFGR_D3PPRE_Pos = 4;
inline constexpr std::uint32_t RCC_D3CFGR_D3PPRE = 7u << 4;

// RCC_PLLCKSELR
inline constexpr std::uint32_t RCC_PLLCKSELR_PLLSRC_Pos = 0;
// One source feeds all three PLLs, and the field can be written only while all of them are off.
// The DIVM dividers are likewise locked while their own PLL runs.
inline constexpr std::uint32_t RCC_PLLCKSELR_PLLSRC = 3u << 0;
inline constexpr std::uint32_t RCC_PLLCKSELR_PLLSRC_HSI = 0;
inline constexpr std::uint32_t RCC_PLLCKSELR_PLLSRC_CSI = 1;
inline constexpr std::uint32_t RCC_PLLCKSELR_PLLSRC_HSE = 2;
inline constexpr std::uint32_t RCC_PLLCKSELR_DIVM1_Pos = 4;
inline constexpr std::uint32_t RCC_PLLCKSELR_DIVM1 = 0x3Fu << 4;
inline constexpr std::uint32_t RCC_PLLCKSELR_DIVM2_Pos = 12;
inline constexpr std::uint32_t RCC_PLLCKSELR_DIVM2 = 0x3Fu << 12;
inline constexpr std::uint32_t RCC_PLLCKSELR_DIVM3_Pos = 20;
inline constexpr std::uint32_t RCC_PLLCKSELR_DIVM3 = 0x3Fu << 20;
// Each 6-bit DIVM field holds its divider directly, with no minus one: (0x02020200 >> 4) & 0x3F =
// 32, and the shifts by 12 and 20 give 32 as well. The low two bits are 0, which selects the HSI.
inline constexpr std::uint32_t RCC_PLLCKSELR_RESET = 0x02020200u;  // DIVM1..3 = 32, source HSI

// RCC_PLLCFGR
inline constexpr std::uint32_t RCC_PLLCFGR_PLL1FRACEN = 1u << 0;
inline constexpr std::uint32_t RCC_PLLCFGR_PLL1VCOSEL = 1u << 1;
inline constexpr std::uint32_t RCC_PLLCFGR_PLL1RGE_Pos = 2;
// The input range must match the PLL reference frequency, that is the source after DIVM1, and has
// to be set before the PLL is switched on.
inline constexpr std::uint32_t RCC_PLLCFGR_PLL1RGE = 3u << 2;
inline constexpr std::uint32_t RCC_PLLCFGR_DIVP1EN = 1u << 16;
inline constexpr std::uint32_t RCC_PLLCFGR_DIVQ1EN = 1u << 17;
inline constexpr std::uint32_t RCC_PLLCFGR_DIVR1EN = 1u << 18;
// Bits 16 to 24: the P, Q and R enables of PLL1, then PLL2, then PLL3. The range, VCO and
// fractional bits are zero in this value.
inline constexpr std::uint32_t RCC_PLLCFGR_RESET = 0x01FF0000u;  // every PLL output divider enabled

// RCC_PLL1DIVR, RCC_PLL1FRACR
inline constexpr std::uint32_t RCC_PLL1DIVR_N1_Pos = 0;
// The divider fields hold the factor less one. For N = 240 the field is 239, and for P = 2 it is
// 1, which lands at bit 9 as 0x200. Write them while PLL1 is off.
inline constexpr std::uint32_t RCC_PLL1DIVR_N1 = 0x1FFu << 0;
inline constexpr std::uint32_t RCC_PLL1DIVR_P1_Pos = 9;
inline constexpr std::uint32_t RCC_PLL1DIVR_P1 = 0x7Fu << 9;
inline constexpr std::uint32_t RCC_PLL1DIVR_Q1_Pos = 16;
inline constexpr std::uint32_t RCC_PLL1DIVR_Q1 = 0x7Fu << 16;
inline constexpr std::uint32_t RCC_PLL1DIVR_R1_Pos = 24;
inline constexpr std::uint32_t RCC_PLL1DIVR_R1 = 0x7Fu << 24;
inline constexpr std::uint32_t RCC_PLL1FRACR_FRACN1_Pos = 3;
inline constexpr std::uint32_t RCC_PLL1FRACR_FRACN1 = 0x1FFFu << 3;
// The manual's field names (DIVN1 is N - 1, DIVP1 is P - 1, and so on).
inline constexpr std::uint32_t RCC_PLL1DIVR_DIVN1_Pos = RCC_PLL1DIVR_N1_Pos;
inline constexpr std::uint32_t RCC_PLL1DIVR_DIVN1 = RCC_PLL1DIVR_N1;
inline constexpr std::uint32_t RCC_PLL1DIVR_DIVP1_Pos = RCC_PLL1DIVR_P1_Pos;
inline constexpr std::uint32_t RCC_PLL1DIVR_DIVP1 = RCC_PLL1DIVR_P1;
inline constexpr std::uint32_t RCC_PLL1DIVR_DIVQ1_Pos = RCC_PLL1DIVR_Q1_Pos;
inline constexpr std::uint32_t RCC_PLL1DIVR_DIVQ1 = RCC_PLL1DIVR_Q1;
inline constexpr std::uint32_t RCC_PLL1DIVR_DIVR1_Pos = RCC_PLL1DIVR_R1_Pos;
inline constexpr std::uint32_t RCC_PLL1DIVR_DIVR1 = RCC_PLL1DIVR_R1;
// Decoded with the PLL1 masks: 0x280 & 0x1FF = 128, so N = 129, and the P, Q and R fields each
// hold 1, so each divides by 2. The lower-case x stands for the PLL number, since the three DIVR
// registers share this layout.
inline constexpr std::uint32_t RCC_PLLxDIVR_RESET = 0x01010280u;  // N = 129, P = Q = R = 2

// RCC_D2CCIP2R: USART kernel clock selection
inline constexpr std::uint32_t RCC_D2CCIP2R_USART234578SEL_Pos = 0;
// One selector serves USART2, 3, 4, 5, 7 and 8, so changing the clock for one of them changes the
// baud rate of the rest.
inline constexpr std::uint32_t RCC_D2CCIP2R_USART234578SEL = 7u << 0;
inline constexpr std::uint32_t RCC_D2CCIP2R_USART16SEL_Pos = 3;
// Shared by USART1 and USART6. Shift a RCC_USARTSEL_ code left by 3 for this field, but by 0 for
// the other group: HSI is 3 << 3 = 0x18 here and 3 there.
inline constexpr std::uint32_t RCC_D2CCIP2R_USART16SEL = 7u << 3;
// Kernel clock choices of both USART groups.
inline constexpr std::uint32_t RCC_USARTSEL_PCLK = 0;  // the group's APB clock
// A source other than the APB clock has to be running, with its PLL output divider enabled where
// it is a PLL, before the USART can work from it.
inline constexpr std::uint32_t RCC_USARTSEL_PLL2Q = 1;
inline constexpr std::uint32_t RCC_USARTSEL_PLL3Q = 2;
inline constexpr std::uint32_t RCC_USARTSEL_HSI_KER = 3;
inline constexpr std::uint32_t RCC_USARTSEL_CSI_KER = 4;
inline constexpr std::uint32_t RCC_USARTSEL_LSE = 5;

// Peripheral clock enables
inline constexpr std::uint32_t RCC_AHB1ENR_DMA1EN = 1u << 0;
inline constexpr std::uint32_t RCC_AHB1ENR_DMA2EN = 1u << 1;
inline constexpr std::uint32_t RCC_AHB4ENR_GPIOAEN = 1u << 0;
inline constexpr std::uint32_t RCC_AHB4ENR_GPIOBEN = 1u << 1;
inline constexpr std::uint32_t RCC_AHB4ENR_GPIOCEN = 1u << 2;
inline constexpr std::uint32_t RCC_AHB4ENR_GPIODEN = 1u << 3;
inline constexpr std::uint32_t RCC_AHB4ENR_GPIOHEN = 1u << 7;
inline constexpr std::uint32_t RCC_APB1LENR_TIM5EN = 1u << 3;
inline constexpr std::uint32_t RCC_APB1LENR_USART2EN = 1u << 17;
inline constexpr std::uint32_t RCC_APB2ENR_USART1EN = 1u << 4;
// Needed before SYSCFG is written, both for the EXTI port selection and for the overdrive bit in
// PWRCR.
inline constexpr std::uint32_t RCC_APB4ENR_SYSCFGEN = 1u << 1;

// ---------------------------------------------------------------------------
// PWR: power control
// ---------------------------------------------------------------------------
struct PWR_TypeDef {
  reg32 CR1;        // 0x00
  reg32 CSR1;       // 0x04
  reg32 CR2;        // 0x08
  reg32 CR3;        // 0x0C
  reg32 CPUCR;      // 0x10
  reg32 RESERVED0;  // 0x14
  // Holds the voltage scaling request and its ready flag; the scale in use is reported separately
  // in CSR1.
  reg32 D3CR;       // 0x18
  reg32 RESERVED1;  // 0x1C
  reg32 WKUPCR;     // 0x20
  reg32 WKUPFR;     // 0x24
  reg32 WKUPEPR;    // 0x28
};
static_assert(offsetof(PWR_TypeDef, D3CR) == 0x18);

inline constexpr std::uint32_t PWR_CR3_BYPASS = 1u << 0;
inline constexpr std::uint32_t PWR_CR3_LDOEN = 1u << 1;
inline constexpr std::uint32_t PWR_CR3_SCUEN = 1u << 2;
// The three bits that together choose the core supply. The hardware accepts this choice once after
// a power-on reset and it must be made before the voltage scale or the system clock is changed, so
// it belongs at the very start of clock set-up.
inline constexpr std::uint32_t PWR_CR3_SUPPLY_CONFIG = PWR_CR3_BYPASS | PWR_CR3_LDOEN | PWR_CR3_SCUEN;
inline constexpr std::uint32_t PWR_CSR1_ACTVOSRDY = 1u << 13;
// Wait for this flag after each change of the voltage scale, and before raising the clock to a
// frequency that needs the higher voltage.
inline constexpr std::uint32_t PWR_D3CR_VOSRDY = 1u << 13;
inline constexpr std::uint32_t PWR_D3CR_VOS_Pos = 14;
inline constexpr std::uint32_t PWR_D3CR_VOS = 3u << 14;
// Both VOS bits set, 0xC000. To reach scale 0, select scale 1, wait for VOSRDY, set ODEN with the
// SYSCFG clock on, and wait for VOSRDY again. Leaving scale 0 starts with clearing ODEN.
inline constexpr std::uint32_t PWR_D3CR_VOS_SCALE1 = 3u << 14;  // scale 0 is scale 1 plus SYSCFG ODEN

// ---------------------------------------------------------------------------
// SYSCFG
// ---------------------------------------------------------------------------
struct SYSCFG_TypeDef {
  reg32 RESERVED0;   // 0x00
  reg32 PMCR;        // 0x04
  reg32 EXTICR[4];   // 0x08
  reg32 RESERVED1[2];  // 0x18
  reg32 CCCSR;       // 0x20
  reg32 CCVR;        // 0x24
  reg32 CCCR;        // 0x28
  reg32 PWRCR;       // 0x2C
};
static_assert(offsetof(SYSCFG_TypeDef, EXTICR) == 0x08);
static_assert(offsetof(SYSCFG_TypeDef, PWRCR) == 0x2C);

inline constexpr std::uint32_t SYSCFG_PWRCR_ODEN = 1u << 0;
// SYSCFG_EXTICR1..4: four bits a line, the port index (A = 0, B = 1, ...).
inline constexpr std::uint32_t SYSCFG_EXTICR_LINE_BITS = 4;
inline constexpr std::uint32_t SYSCFG_EXTICR_LINE_MASK = 0xFu;

// ---------------------------------------------------------------------------
// FLASH interface
// ---------------------------------------------------------------------------
struct FLASH_TypeDef {
  reg32 ACR;  // 0x00
};
inline constexpr std::uint32_t FLASH_ACR_LATENCY_Pos = 0;
// Wait states must be raised before the bus clock goes up and lowered after it has come down;
// otherwise the core fetches code faster than the flash can deliver it. Read ACR back to be sure
// that the new value is in force before switching the clock.
inline constexpr std::uint32_t FLASH_ACR_LATENCY = 0xFu << 0;
inline constexpr std::uint32_t FLASH_ACR_WRHIGHFREQ_Pos = 4;
inline constexpr std::uint32_t FLASH_ACR_WRHIGHFREQ = 3u << 4;
inline constexpr std::uint32_t FLASH_ACR_LATENCY_MAX = 7;  // the reset value: safe at any clock

// ---------------------------------------------------------------------------
// DBGMCU
// ---------------------------------------------------------------------------
struct DBGMCU_TypeDef {
  reg32 IDCODE;  // 0x00
  reg32 CR;      // 0x04
};
inline constexpr std::uint32_t DBGMCU_IDCODE_REV_ID_Pos = 16;
// Shift the masked value down by 16 before comparing it with the revision constants, which are
// held unshifted: an IDCODE with 0x2003 in its upper half is revision V.
inline constexpr std::uint32_t DBGMCU_IDCODE_REV_ID = 0xFFFFu << 16;
inline constexpr std::uint32_t DBGMCU_REV_ID_V = 0x2003;  // revisions below 0x2000 need the AXI fix-up
// A threshold rather than a revision to match: 0x1003 is below it and takes the fix-up, 0x2003 is
// not and goes without.
inline constexpr std::uint32_t DBGMCU_REV_ID_AXI_FIXED = 0x2000;

// ---------------------------------------------------------------------------
// AXI interconnect (GPV) and FMC: the two single registers start-up writes
// ---------------------------------------------------------------------------
// AXI_TARGx_FN_MOD: READ_ISS_OVERRIDE limits the read issuing capability to 1.
inline constexpr std::uint32_t AXI_TARGx_FN_MOD_READ_ISS_OVERRIDE = 1u << 0;
// FMC_BCR1: bank 1 comes out of reset enabled (MBKEN) as a NOR bank; this value is
// the reset value with MBKEN clear and the memory type SRAM.
inline constexpr std::uint32_t FMC_BCR1_MBKEN = 1u << 0;
// A full register value, to be assigned rather than ORed in, because ORing could not clear MBKEN.
// The low byte 0xD2 has bit 0 clear for the disabled bank and bits 2 and 3 clear for the SRAM
// type.
inline constexpr std::uint32_t FMC_BCR1_BANK1_DISABLED = 0x000030D2u;
static_assert((FMC_BCR1_BANK1_DISABLED & FMC_BCR1_MBKEN) == 0);

// ---------------------------------------------------------------------------
// GPIO
// ---------------------------------------------------------------------------
struct GPIO_TypeDef {
  // Pin n has its field at bit 2 * n, so pin 9 uses bits 18 and 19. Clear the field with
  // GPIO_MODER_FIELD before ORing a mode in; going from 11 to 01 with OR alone would leave 11.
  reg32 MODER;    // 0x00: 2 bits a pin: 00 input, 01 output, 10 alternate, 11 analog
  reg32 OTYPER;   // 0x04
  reg32 OSPEEDR;  // 0x08
  reg32 PUPDR;    // 0x0C
  reg32 IDR;      // 0x10
  reg32 ODR;      // 0x14
  // One plain store changes the chosen pins and leaves the rest alone, so it cannot undo a change
  // that an interrupt makes to another pin, as a read-modify-write of ODR could. If a pin is named
  // in both halves, set wins.
  reg32 BSRR;     // 0x18: low half sets, high half resets, in one write
  reg32 LCKR;     // 0x1C
  // Pin n is in AFR[n / 8] at bit 4 * (n % 8): pin 9 is AFR[1], bits 4 to 7. Write the alternate
  // function before switching MODER, so that the pin is not driven by the wrong function for a
  // moment.
  reg32 AFR[2];   // 0x20: 4 bits a pin, pins 0-7 then 8-15
};
static_assert(offsetof(GPIO_TypeDef, AFR) == 0x20);
// Lets a port index be turned into an address: port H is index 7, and 0x58020000 + 7 * 0x400 =
// 0x58021C00, which is GPIOH_BASE.
inline constexpr std::uint32_t GPIO_PORT_SPACING = 0x400u;  // GPIOA, GPIOB, ... one block apart
inline constexpr std::uint32_t GPIO_PIN_COUNT = 16;
inline constexpr std::uint32_t GPIO_MODER_INPUT = 0;
inline constexpr std::uint32_t GPIO_MODER_OUTPUT = 1;
inline constexpr std::uint32_t GPIO_MODER_ALTERNATE = 2;
inline constexpr std::uint32_t GPIO_MODER_ANALOG = 3;
inline constexpr std::uint32_t GPIO_MODER_FIELD = 3u;  // two bits a pin
inline constexpr std::uint32_t GPIO_AFR_FIELD = 0xFu;  // four bits a pin
// Moves a pin mask to the reset half of BSRR: pin 5 is set by 1 << 5 and reset by 1 << 21.
inline constexpr std::uint32_t GPIO_BSRR_RESET_SHIFT = 16;

// ---------------------------------------------------------------------------
// EXTI (CPU1 view)
// ---------------------------------------------------------------------------
struct EXTI_TypeDef {
  reg32 RTSR1;          // 0x00
  reg32 FTSR1;          // 0x04
  reg32 SWIER1;         // 0x08
  reg32 D3PMR1;         // 0x0C
  reg32 D3PCR1L;        // 0x10
  reg32 D3PCR1H;        // 0x14
  // 26 words reach from 0x18 to 0x7F and bring the CPU1 registers to 0x80.
  reg32 RESERVED0[26];  // 0x18
  reg32 C1IMR1;         // 0x80
  reg32 C1EMR1;         // 0x84
  // Clear a line by assigning its bit alone. Using |= would read the other pending bits as 1 and
  // write them back, which clears them too and loses their interrupts.
  reg32 C1PR1;          // 0x88: write 1 to clear
};
static_assert(offsetof(EXTI_TypeDef, C1IMR1) == 0x80);
static_assert(offsetof(EXTI_TypeDef, C1PR1) == 0x88);

// ---------------------------------------------------------------------------
// USART
// ---------------------------------------------------------------------------
struct USART_TypeDef {
  reg32 CR1;    // 0x00
  reg32 CR2;    // 0x04
  reg32 CR3;    // 0x08
  // With 16-times oversampling this is the kernel clock, after PRESC, divided by the baud rate:
  // 100 MHz at 115200 baud gives 868. It is writable only while UE is 0.
  reg32 BRR;    // 0x0C
  reg32 GTPR;   // 0x10
  reg32 RTOR;   // 0x14
  reg32 RQR;    // 0x18
  reg32 ISR;    // 0x1C
  // Write 1 to clear, and zeros have no effect, so assign the wanted bits directly.
  reg32 ICR;    // 0x20
  reg32 RDR;    // 0x24
  reg32 TDR;    // 0x28
  reg32 PRESC;  // 0x2C
};
static_assert(offsetof(USART_TypeDef, PRESC) == 0x2C);

inline constexpr std::uint32_t USART_CR1_UE = 1u << 0;
inline constexpr std::uint32_t USART_CR1_RE = 1u << 2;
inline constexpr std::uint32_t USART_CR1_TE = 1u << 3;
inline constexpr std::uint32_t USART_CR1_IDLEIE = 1u << 4;
inline constexpr std::uint32_t USART_CR1_RXNEIE = 1u << 5;
inline constexpr std::uint32_t USART_CR1_TCIE = 1u << 6;
inline constexpr std::uint32_t USART_CR1_TXEIE = 1u << 7;
inline constexpr std::uint32_t USART_CR1_PEIE = 1u << 8;
inline constexpr std::uint32_t USART_CR1_PS = 1u << 9;
inline constexpr std::uint32_t USART_CR1_PCE = 1u << 10;
// M1 and M0 together give the word length: 00 is 8 bits, M0 alone is 9, M1 alone is 7. The parity
// bit counts as part of the word, so 8 data bits with parity need M0 set. Change these while UE is
// 0.
inline constexpr std::uint32_t USART_CR1_M0 = 1u << 12;
inline constexpr std::uint32_t USART_CR1_OVER8 = 1u << 15;
inline constexpr std::uint32_t USART_CR1_M1 = 1u << 28;
// With the FIFOs on, bits 5 and 7 of ISR change meaning: RXNE then says that the receive FIFO is
// not empty and TXE that the transmit FIFO is not full.
inline constexpr std::uint32_t USART_CR1_FIFOEN = 1u << 29;

inline constexpr std::uint32_t USART_CR2_STOP_Pos = 12;
inline constexpr std::uint32_t USART_CR2_STOP = 3u << 12;
inline constexpr std::uint32_t USART_CR2_CLKEN = 1u << 11;
inline constexpr std::uint32_t USART_CR2_LINEN = 1u << 14;

inline constexpr std::uint32_t USART_CR3_EIE = 1u << 0;
inline constexpr std::uint32_t USART_CR3_IREN = 1u << 1;
inline constexpr std::uint32_t USART_CR3_HDSEL = 1u << 3;
inline constexpr std::uint32_t USART_CR3_SCEN = 1u << 5;
inline constexpr std::uint32_t USART_CR3_DMAR = 1u << 6;
// DMAT and DMAR let the USART raise DMA requests; the stream and its DMAMUX channel must be set up
// as well before data moves.
inline constexpr std::uint32_t USART_CR3_DMAT = 1u << 7;
inline constexpr std::uint32_t USART_CR3_RTSE = 1u << 8;
inline constexpr std::uint32_t USART_CR3_CTSE = 1u << 9;
inline constexpr std::uint32_t USART_CR3_ONEBIT = 1u << 11;
inline constexpr std::uint32_t USART_CR3_TXFTCFG_Pos = 29;
inline constexpr std::uint32_t USART_CR3_TXFTCFG = 7u << 29;
inline constexpr std::uint32_t USART_CR3_RXFTCFG_Pos = 25;
inline constexpr std::uint32_t USART_CR3_RXFTCFG = 7u << 25;

inline constexpr std::uint32_t USART_ISR_PE = 1u << 0;
inline constexpr std::uint32_t USART_ISR_FE = 1u << 1;
inline constexpr std::uint32_t USART_ISR_NE = 1u << 2;
inline constexpr std::uint32_t USART_ISR_ORE = 1u << 3;
inline constexpr std::uint32_t USART_ISR_IDLE = 1u << 4;
// Cleared by reading RDR, or by a flush through USART_RQR_RXFRQ; there is no ICR bit for it.
inline constexpr std::uint32_t USART_ISR_RXNE = 1u << 5;
// Set when the last frame has left the shift register, whereas TXE tells that TDR can take another
// byte. Wait for TC before switching off the transmitter or its clock, or the last byte is cut
// short.
inline constexpr std::uint32_t USART_ISR_TC = 1u << 6;
inline constexpr std::uint32_t USART_ISR_TXE = 1u << 7;
inline constexpr std::uint32_t USART_ISR_BUSY = 1u << 16;
// TE and RE take effect in the USART's own clock domain; TEACK and REACK show that they have
// arrived there.
inline constexpr std::uint32_t USART_ISR_TEACK = 1u << 21;
inline constexpr std::uint32_t USART_ISR_REACK = 1u << 22;
// The four lowest bits, 0x0F. Because the clear bits sit at the same places, ISR &
// USART_ISR_ERRORS can be written to ICR as it is.
inline constexpr std::uint32_t USART_ISR_ERRORS = USART_ISR_PE | USART_ISR_FE | USART_ISR_NE | USART_ISR_ORE;

inline constexpr std::uint32_t USART_ICR_PECF = 1u << 0;
inline constexpr std::uint32_t USART_ICR_FECF = 1u << 1;
inline constexpr std::uint32_t USART_ICR_NECF = 1u << 2;
inline constexpr std::uint32_t USART_ICR_ORECF = 1u << 3;
inline constexpr std::uint32_t USART_ICR_IDLECF = 1u << 4;
inline constexpr std::uint32_t USART_ICR_TCCF = 1u << 6;
// The error flags clear at the same bit positions as they show in ISR.
static_assert(USART_ICR_PECF == USART_ISR_PE && USART_ICR_FECF == USART_ISR_FE && USART_ICR_NECF == USART_ISR_NE &&
              USART_ICR_ORECF == USART_ISR_ORE);
// A code, not a divisor: 0 divides by 1, 1 by 2, 2 by 4 and 3 by 6.
inline constexpr std::uint32_t USART_PRESC_PRESCALER = 0xFu;
inline constexpr std::uint32_t USART_BRR_MIN = 0x10u;  // smallest divider the receiver samples with
// BRR has 16 usable bits. A baud rate whose divider comes out above this needs a larger PRESC or a
// slower kernel clock.
inline constexpr std::uint32_t USART_BRR_MAX = 0xFFFFu;

inline constexpr std::uint32_t USART_RQR_RXFRQ = 1u << 3;

// ---------------------------------------------------------------------------
// DMA (DMA1, DMA2) and the request multiplexer DMAMUX1
// ---------------------------------------------------------------------------
struct DMA_Stream_TypeDef {
  reg32 CR;    // 0x00
  // Number of items, not bytes, left to transfer, counted in units of the peripheral size; 16 bits
  // wide, so at most 65535. It can be written only while the stream is off.
  reg32 NDTR;  // 0x04
  reg32 PAR;   // 0x08
  // The DMA reads and writes memory behind the data cache. If that cache is on for the buffer,
  // clean it before a transmit and invalidate it after a receive, or one side sees old data.
  reg32 M0AR;  // 0x0C
  reg32 M1AR;  // 0x10
  reg32 FCR;   // 0x14
};
// The size must equal the 0x18 spacing in dma_stream_base, so that neighbouring streams do not
// overlap.
static_assert(sizeof(DMA_Stream_TypeDef) == 0x18);

struct DMA_TypeDef {
  reg32 LISR;   // 0x00: streams 0-3
  reg32 HISR;   // 0x04: streams 4-7
  // Two registers for eight streams, so pick LISR and LIFCR for streams 0 to 3 and HISR and HIFCR
  // for 4 to 7. The clear registers take 1 to clear; assign them, so that the flags of other
  // streams stay as they are.
  reg32 LIFCR;  // 0x08
  reg32 HIFCR;  // 0x0C
};

// Flag offsets of a stream within its half (LISR/HISR): 0, 6, 16, 22.
inline constexpr std::uint32_t dma_flag_shift(unsigned stream) {
  // A table because the spacing is uneven: 6 bits between the streams of a pair, but 16 between
  // the two pairs.
  constexpr std::uint32_t shifts[4] = {0, 6, 16, 22};
  // Masking with 3 folds streams 4 to 7 onto 0 to 3 and keeps the index in range for any argument.
  // Stream 7 gives index 3, shift 22. The caller still has to choose the low or the high register.
  return shifts[stream & 3u];
}
inline constexpr std::uint32_t DMA_FLAG_FEIF = 1u << 0;
inline constexpr std::uint32_t DMA_FLAG_DMEIF = 1u << 2;
inline constexpr std::uint32_t DMA_FLAG_TEIF = 1u << 3;
inline constexpr std::uint32_t DMA_FLAG_HTIF = 1u << 4;
inline constexpr std::uint32_t DMA_FLAG_TCIF = 1u << 5;
// Bits 0, 2, 3, 4 and 5; bit 1 of the group is reserved and left out. Shift by dma_flag_shift and
// write it to the clear register before enabling a stream, since flags left from an earlier
// transfer can keep it from starting.
inline constexpr std::uint32_t DMA_FLAGS_ALL = 0x3Du;

inline constexpr std::uint32_t DMA_HISR_TCIF7 = 1u << 27;
inline constexpr std::uint32_t DMA_HIFCR_CTCIF7 = 1u << 27;
inline constexpr std::uint32_t DMA_HIFCR_CHTIF7 = 1u << 26;
// Ties the hand-written bit to the general rule: TCIF is bit 5 of the group, stream 7 shifts by
// 22, and 5 + 22 = 27.
static_assert(DMA_HISR_TCIF7 == DMA_FLAG_TCIF << dma_flag_shift(7));

// Clearing EN does not stop the stream at once: a transfer in progress is finished first. Poll
// until EN reads 0 before changing the addresses, the count or the other settings.
inline constexpr std::uint32_t DMA_SxCR_EN = 1u << 0;
inline constexpr std::uint32_t DMA_SxCR_DMEIE = 1u << 1;
inline constexpr std::uint32_t DMA_SxCR_TEIE = 1u << 2;
inline constexpr std::uint32_t DMA_SxCR_HTIE = 1u << 3;
inline constexpr std::uint32_t DMA_SxCR_TCIE = 1u << 4;
inline constexpr std::uint32_t DMA_SxCR_PFCTRL = 1u << 5;
inline constexpr std::uint32_t DMA_SxCR_DIR_Pos = 6;
// 0 is peripheral to memory, 1 is memory to peripheral and 2 is memory to memory.
inline constexpr std::uint32_t DMA_SxCR_DIR = 3u << 6;
inline constexpr std::uint32_t DMA_SxCR_CIRC = 1u << 8;
inline constexpr std::uint32_t DMA_SxCR_PINC = 1u << 9;
inline constexpr std::uint32_t DMA_SxCR_MINC = 1u << 10;
inline constexpr std::uint32_t DMA_SxCR_PSIZE_Pos = 11;
// The size codes here and in MSIZE are 0 for a byte, 1 for a half-word and 2 for a word.
inline constexpr std::uint32_t DMA_SxCR_PSIZE = 3u << 11;
inline constexpr std::uint32_t DMA_SxCR_MSIZE_Pos = 13;
inline constexpr std::uint32_t DMA_SxCR_MSIZE = 3u << 13;
inline constexpr std::uint32_t DMA_SxCR_PL_Pos = 16;
inline constexpr std::uint32_t DMA_SxCR_PL = 3u << 16;
inline constexpr std::uint32_t DMA_SxCR_DBM = 1u << 18;
inline constexpr std::uint32_t DMA_SxCR_CT = 1u << 19;
inline constexpr std::uint32_t DMA_SxCR_PBURST_Pos = 21;
inline constexpr std::uint32_t DMA_SxCR_PBURST = 3u << 21;
inline constexpr std::uint32_t DMA_SxCR_MBURST_Pos = 23;
inline constexpr std::uint32_t DMA_SxCR_MBURST = 3u << 23;
// Bufferable transfers: to be set on streams that serve a U(S)ART.
inline constexpr std::uint32_t DMA_SxCR_TRBUFF = 1u << 20;
// The enables that live in the stream's CR. The FIFO error enable, DMA_SxFCR_FEIE, is in FCR and
// has to be cleared there as well to silence a stream fully.
inline constexpr std::uint32_t DMA_SxCR_INTERRUPTS = DMA_SxCR_DMEIE | DMA_SxCR_TEIE | DMA_SxCR_HTIE | DMA_SxCR_TCIE;

inline constexpr std::uint32_t DMA_SxFCR_FTH_Pos = 0;
inline constexpr std::uint32_t DMA_SxFCR_FTH = 3u << 0;
// Clear means direct mode, where the FIFO threshold plays no part. Set it to use FTH, and also for
// memory bursts or differing memory and peripheral sizes.
inline constexpr std::uint32_t DMA_SxFCR_DMDIS = 1u << 2;
inline constexpr std::uint32_t DMA_SxFCR_FEIE = 1u << 7;
inline constexpr std::uint32_t DMA_SxFCR_RESET = 0x00000021u;
inline constexpr std::uint32_t DMA_STREAMS_PER_CONTROLLER = 8;
// 0x400. An address offset divided by this tells the controller: DMA1 is 0 and DMA2 is 1.
inline constexpr std::uint32_t DMA_CONTROLLER_SPAN = DMA2_BASE - DMA1_BASE;

// DMAMUX1: channels 0-7 serve DMA1 streams 0-7, channels 8-15 DMA2 streams 0-7.
struct DMAMUX_Channel_TypeDef {
  reg32 CCR;
};
// A request number goes in here unshifted, as the field starts at bit 0.
inline constexpr std::uint32_t DMAMUX_CxCR_DMAREQ_ID = 0xFFu << 0;
inline constexpr std::uint32_t DMAMUX_CFR_OFFSET = 0x84u;  // channel overrun flag clear
struct DMAMUX_TypeDef {
  // The channel of a stream is controller * 8 + stream, counting DMA1 as controller 0: DMA2 stream
  // 7 is 1 * 8 + 7 = 15, the last entry.
  reg32 CCR[16];         // 0x00: channel 0-15 configuration
  reg32 RESERVED0[16];   // 0x40
  reg32 CSR;             // 0x80: channel synchronisation overrun flags
  reg32 CFR;             // 0x84: write 1 to clear them
};
static_assert(offsetof(DMAMUX_TypeDef, CSR) == 0x80);
static_assert(offsetof(DMAMUX_TypeDef, CFR) == DMAMUX_CFR_OFFSET);
inline constexpr std::uint32_t DMAMUX_REQUEST_USART1_TX = 42;
inline constexpr std::uint32_t DMAMUX_REQUEST_USART2_RX = 43;
inline constexpr std::uint32_t DMAMUX_REQUEST_USART1_RX = 41;
inline constexpr std::uint32_t DMAMUX_REQUEST_USART2_TX = 44;
inline constexpr std::uint32_t DMAMUX_REQUEST_USART3_RX = 45;
inline constexpr std::uint32_t DMAMUX_REQUEST_USART3_TX = 46;
inline constexpr std::uint32_t DMAMUX_REQUEST_UART4_RX = 63;
inline constexpr std::uint32_t DMAMUX_REQUEST_UART5_TX = 66;
inline constexpr std::uint32_t DMAMUX_REQUEST_USART6_RX = 71;
inline constexpr std::uint32_t DMAMUX_REQUEST_USART6_TX = 72;
inline constexpr std::uint32_t DMAMUX_REQUEST_UART7_RX = 79;
inline constexpr std::uint32_t DMAMUX_REQUEST_UART8_TX = 82;
// The request lines of USART1-3, UART4-5, USART6 and UART7-8.
inline constexpr bool dmamux_request_is_uart(std::uint32_t request) {
  // Four closed ranges, 41-46, 63-66, 71-72 and 79-82, cover receive and transmit of each port,
  // which is why the constants name just the ends for UART4-5 and UART7-8. Request 44 passes and
  // 47 does not. The answer tells whether a stream needs DMA_SxCR_TRBUFF.
  return (request >= DMAMUX_REQUEST_USART1_RX && request <= DMAMUX_REQUEST_USART3_TX) ||
         (request >= DMAMUX_REQUEST_UART4_RX && request <= DMAMUX_REQUEST_UART5_TX) ||
         (request >= DMAMUX_REQUEST_USART6_RX && request <= DMAMUX_REQUEST_USART6_TX) ||
         (request >= DMAMUX_REQUEST_UART7_RX && request <= DMAMUX_REQUEST_UART8_TX);
}

// ---------------------------------------------------------------------------
// TIM5 (general-purpose, 32-bit)
// ---------------------------------------------------------------------------
struct TIM_TypeDef {
  reg32 CR1;    // 0x00
  reg32 CR2;    // 0x04
  reg32 SMCR;   // 0x08
  reg32 DIER;   // 0x0C
  reg32 SR;     // 0x10
  reg32 EGR;    // 0x14
  reg32 CCMR1;  // 0x18
  reg32 CCMR2;  // 0x1C
  reg32 CCER;   // 0x20
  // TIM5 counts in 32 bits. At 1 MHz it wraps after about 71.6 minutes, and the unsigned
  // difference of two readings stays right across one wrap.
  reg32 CNT;    // 0x24
  // Divides by the value plus one: 239 turns 240 MHz into 1 MHz. The register is buffered, so a
  // new value takes effect at the next update event.
  reg32 PSC;    // 0x28
  reg32 ARR;    // 0x2C
};
static_assert(offsetof(TIM_TypeDef, CNT) == 0x24);

inline constexpr std::uint32_t TIM_CR1_CEN = 1u << 0;
// With URS set, a software update through UG no longer raises UIF, so a timer can be initialised
// without a false update interrupt.
inline constexpr std::uint32_t TIM_CR1_URS = 1u << 2;
inline constexpr std::uint32_t TIM_CR1_OPM = 1u << 3;
inline constexpr std::uint32_t TIM_CR1_DIR = 1u << 4;
inline constexpr std::uint32_t TIM_CR1_CMS = 3u << 5;
inline constexpr std::uint32_t TIM_CR1_ARPE = 1u << 7;
inline constexpr std::uint32_t TIM_CR1_CKD = 3u << 8;
inline constexpr std::uint32_t TIM_CR2_MMS = 7u << 4;
inline constexpr std::uint32_t TIM_CR2_MMS_Pos = 4;
// The field is split: the low three bits are at 0 to 2 and the fourth is at 16. A mode value
// cannot just be shifted in; both parts must be cleared for the timer to run from its internal
// clock. TS below is split in the same way.
inline constexpr std::uint32_t TIM_SMCR_SMS = (7u << 0) | (1u << 16);
inline constexpr std::uint32_t TIM_SMCR_TS = (7u << 4) | (3u << 20);
inline constexpr std::uint32_t TIM_SMCR_MSM = 1u << 7;
inline constexpr std::uint32_t TIM_SMCR_ECE = 1u << 14;
inline constexpr std::uint32_t TIM_SMCR_ETF = 0xFu << 8;
inline constexpr std::uint32_t TIM_SMCR_ETPS = 3u << 12;
inline constexpr std::uint32_t TIM_SMCR_ETP = 1u << 15;
inline constexpr std::uint32_t TIM_SR_UIF = 1u << 0;
// Writing this bit forces an update, which loads the prescaler and restarts the counter; the
// hardware clears the bit by itself.
inline constexpr std::uint32_t TIM_EGR_UG = 1u << 0;

// ---------------------------------------------------------------------------
// Cortex-M7 system control space
// ---------------------------------------------------------------------------
struct SysTick_Type {
  reg32 CTRL;   // 0x00
  reg32 LOAD;   // 0x04
  // Any write clears the counter and COUNTFLAG, whatever the value. Do this after setting LOAD, so
  // that the first period is a full one.
  reg32 VAL;    // 0x08
  reg32 CALIB;  // 0x0C
};
inline constexpr std::uint32_t SysTick_CTRL_ENABLE = 1u << 0;
inline constexpr std::uint32_t SysTick_CTRL_TICKINT = 1u << 1;
inline constexpr std::uint32_t SysTick_CTRL_CLKSOURCE = 1u << 2;  // 1: core clock
// Reading CTRL clears this flag, so a debugger or a second reader can take the event away from the
// code that polls it.
inline constexpr std::uint32_t SysTick_CTRL_COUNTFLAG = 1u << 16;
// The counter has 24 bits and the period is LOAD + 1 ticks: 1 ms at 480 MHz is LOAD = 479999, and
// the longest period is 16777216 ticks.
inline constexpr std::uint32_t SysTick_LOAD_RELOAD = 0x00FFFFFFu;

struct NVIC_Type {
  // One bit per interrupt: number n is in word n / 32 at bit n % 32, so interrupt 70 is ISER[2],
  // bit 6. Writing 0 has no effect in the set and clear arrays, so assign a single bit; ORing into
  // ICER would disable each interrupt that reads as enabled.
  reg32 ISER[8];          // 0x000
  reg32 RESERVED0[24];
  reg32 ICER[8];          // 0x080
  reg32 RESERVED1[24];
  reg32 ISPR[8];          // 0x100
  reg32 RESERVED2[24];
  reg32 ICPR[8];          // 0x180
  reg32 RESERVED3[24];
  reg32 IABR[8];          // 0x200
  reg32 RESERVED4[56];
  // Indexed by the interrupt number itself, one byte each, so one priority can be written without
  // touching its neighbours. It applies to device interrupts; system exceptions have theirs in SCB
  // SHPR.
  volatile std::uint8_t IP[240];  // 0x300: priority in the top NVIC_PRIO_BITS of each byte
};
static_assert(offsetof(NVIC_Type, ICER) == 0x080);
static_assert(offsetof(NVIC_Type, IABR) == 0x200);
static_assert(offsetof(NVIC_Type, IP) == 0x300);

struct SCB_Type {
  reg32 CPUID;  // 0x00
  reg32 ICSR;   // 0x04
  // The table must be aligned to the next power of two at or above its size: 166 vectors of 4
  // bytes are 664 bytes, so to 1024.
  reg32 VTOR;   // 0x08
  reg32 AIRCR;  // 0x0C
  reg32 SCR;    // 0x10
  reg32 CCR;    // 0x14
  // Bytes rather than words, like the NVIC priorities, and with the level in the same upper bits.
  volatile std::uint8_t SHPR[12];  // 0x18: system handlers 4-15
  reg32 SHCSR;  // 0x24
  // Fault causes stay set until they are cleared by writing 1 to them, as in HFSR, so an old fault
  // can be mistaken for a new one if they are left.
  reg32 CFSR;   // 0x28
  reg32 HFSR;   // 0x2C
};
static_assert(offsetof(SCB_Type, SHPR) == 0x18);
static_assert(offsetof(SCB_Type, SHCSR) == 0x24);

// A write to AIRCR is ignored unless its upper half is this key, and that half reads back as a
// different value. For a read-modify-write, clear SCB_AIRCR_VECTKEY_Msk and the field to change,
// then OR in the key and the new field value.
inline constexpr std::uint32_t SCB_AIRCR_VECTKEY = 0x05FAu << 16;
inline constexpr std::uint32_t SCB_AIRCR_VECTKEY_Msk = 0xFFFFu << 16;
inline constexpr std::uint32_t SCB_AIRCR_PRIGROUP_Pos = 8;
// Sets where the priority byte splits into preemption and sub-priority. With the four implemented
// bits at 7 to 4, a value of 3 makes all of them preemption bits.
inline constexpr std::uint32_t SCB_AIRCR_PRIGROUP = 7u << 8;
// With this set, WFI and WFE enter the deep sleep state instead of plain sleep, which can stop
// clocks that running peripherals need.
inline constexpr std::uint32_t SCB_SCR_SLEEPDEEP = 1u << 2;
// An interrupt that becomes pending, enabled or not, is a wake-up event for WFE.
inline constexpr std::uint32_t SCB_SCR_SEVONPEND = 1u << 4;
// SHPR byte of a system exception: its exception number less 4 (SysTick, 15: byte 11).
inline constexpr std::uint32_t SCB_SHPR_INDEX_OFFSET = 4;

// ---------------------------------------------------------------------------
// The blocks, reached the same way on the chip and in a host build
// ---------------------------------------------------------------------------
#define RCC (::device::block_at<RCC_TypeDef>(RCC_BASE))
// The names expand to expressions used with ->, such as PWR->CR3. Being macros they ignore
// namespaces, so no other code that includes this header can use PWR, FLASH or the rest as an
// identifier.
#define PWR (::device::block_at<PWR_TypeDef>(PWR_BASE))
#define SYSCFG (::device::block_at<SYSCFG_TypeDef>(SYSCFG_BASE))
#define FLASH (::device::block_at<FLASH_TypeDef>(FLASH_R_BASE))
#define DBGMCU (::device::block_at<DBGMCU_TypeDef>(DBGMCU_BASE))
#define EXTI (::device::block_at<EXTI_TypeDef>(EXTI_BASE))
#define GPIOA (::device::block_at<GPIO_TypeDef>(GPIOA_BASE))
#define GPIOB (::device::block_at<GPIO_TypeDef>(GPIOB_BASE))
#define GPIOC (::device::block_at<GPIO_TypeDef>(GPIOC_BASE))
#define GPIOD (::device::block_at<GPIO_TypeDef>(GPIOD_BASE))
#define GPIOH (::device::block_at<GPIO_TypeDef>(GPIOH_BASE))
#define USART1 (::device::block_at<USART_TypeDef>(USART1_BASE))
#define USART2 (::device::block_at<USART_TypeDef>(USART2_BASE))
#define DMA1 (::device::block_at<DMA_TypeDef>(DMA1_BASE))
#define DMA2 (::device::block_at<DMA_TypeDef>(DMA2_BASE))
#define DMA1_Stream0 (::device::block_at<DMA_Stream_TypeDef>(dma_stream_base(DMA1_BASE, 0)))
// Transfer control for this stream is reached here, but its status flags are in DMA2->HISR and are
// cleared through DMA2->HIFCR.
#define DMA2_Stream7 (::device::block_at<DMA_Stream_TypeDef>(dma_stream_base(DMA2_BASE, 7)))
#define DMAMUX1 (::device::block_at<DMAMUX_TypeDef>(DMAMUX1_BASE))
// The same word as DMAMUX1->CCR[n], one 4-byte register per channel. The argument is in
// parentheses so that an expression such as 8 + stream is multiplied as a whole; it is not
// range-checked, and valid channels are 0 to 15.
#define DMAMUX1_Channel(n) (::device::block_at<DMAMUX_Channel_TypeDef>(DMAMUX1_BASE + 4u * (n)))
#define TIM5 (::device::block_at<TIM_TypeDef>(TIM5_BASE))
#define SysTick (::device::block_at<SysTick_Type>(SysTick_BASE))
#define NVIC (::device::block_at<NVIC_Type>(NVIC_BASE))
#define SCB (::device::block_at<SCB_Type>(SCB_BASE))
// This and FMC_BCR1 are dereferenced in the macro, so they are assigned like variables, without
// ->. Each stands for one register, which needs no struct.
#define AXI_TARG7_FN_MOD (*::device::block_at<reg32>(AXI_TARG7_FN_MOD_ADDR))
#define FMC_BCR1 (*::device::block_at<reg32>(FMC_BCR1_ADDR))
