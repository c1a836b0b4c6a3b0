// What the MX_*_Init units leave in the registers, through our vendor layer.
#include "board_fixture.h"
#include "dma.h"
#include "gpio.h"
#include "tim.h"
#include "usart.h"

namespace {

using board_test::BoardTest;
using board_test::bus_address;

// Reads one pin's field from a register packed width bits per pin: pin 9 at width 2 is bits 18 and
// 19. Width must stay below 32, or the mask shift is undefined.
std::uint32_t field(std::uint32_t reg, std::uint32_t pin, std::uint32_t width) {
  return (reg >> (pin * width)) & ((1u << width) - 1u);
}

// Each ISER word covers 32 interrupts, so number 37 is bit 5 of word 1. Negative numbers, the
// core's own exceptions, have no bit here.
bool irq_enabled(IRQn_Type irq) { return (NVIC->ISER[irq / 32] & (1u << (irq % 32))) != 0; }

class PeripheralSetup : public BoardTest {
 protected:
  void SetUp() override {
    // The base class zeroes the registers, so it must run before the clock tree and the USART
    // flags are set.
    BoardTest::SetUp();
    board_test::set_working_clock_tree();
    board_test::set_usarts_idle();
    // These tests do not call HAL_Init, so the grouping is set here: all four priority bits for
    // pre-emption.
    HAL_NVIC_SetPriorityGrouping(NVIC_PRIORITYGROUP_4);
  }
};

TEST_F(PeripheralSetup, GpioArmsTheFrameGateOnAFallingEdgeAndHoldsPb9Low) {
  MX_GPIO_Init();

  EXPECT_EQ(RCC->AHB4ENR, RCC_AHB4ENR_GPIOHEN | RCC_AHB4ENR_GPIOAEN | RCC_AHB4ENR_GPIOBEN);
  EXPECT_EQ(field(GPIOA->MODER, 0, 2), GPIO_MODER_INPUT);
  EXPECT_EQ(field(GPIOA->PUPDR, 0, 2), 0u);
  EXPECT_EQ(SYSCFG->EXTICR[0] & 0xFu, 0u) << "line 0 from port A";
  EXPECT_EQ(EXTI->FTSR1 & 1u, 1u);
  EXPECT_EQ(EXTI->RTSR1 & 1u, 0u);
  EXPECT_EQ(EXTI->C1IMR1 & 1u, 1u);
  EXPECT_TRUE(irq_enabled(EXTI0_IRQn));
  EXPECT_EQ(NVIC->IP[EXTI0_IRQn], 0u);

  // The upper half of BSRR resets pins, so PB9 low is bit 9 + 16 = 25.
  EXPECT_EQ(GPIOB->BSRR, std::uint32_t{GPIO_PIN_9} << 16) << "PB9 driven low";
  EXPECT_EQ(field(GPIOB->MODER, 9, 2), GPIO_MODER_OUTPUT);
  EXPECT_EQ(field(GPIOB->OTYPER, 9, 1), 0u);
  EXPECT_EQ(field(GPIOB->MODER, 14, 2), GPIO_MODER_ALTERNATE);
  // AFR[1] starts at pin 8, so PB14 is its entry 6, bits 24 to 27.
  EXPECT_EQ(field(GPIOB->AFR[1], 14 - 8, 4), 2u);
}

TEST_F(PeripheralSetup, BothLinksRunAt921600BaudFromTheirApbKernelClocks) {
  MX_USART1_UART_Init();
  MX_DMA_Init();
  MX_USART2_UART_Init();

  for (USART_TypeDef* u : {USART1, USART2}) {
    // The quotient 130.7 is cut to 130, which gives 923,077 baud, about 0.16 % fast.
    EXPECT_EQ(u->BRR, 130u);  // (120 MHz + 921600 / 2) / 921600
    EXPECT_EQ(u->CR1, USART_CR1_UE | USART_CR1_TE | USART_CR1_RE) << "8N1, 16x oversampling, no FIFO";
    EXPECT_EQ(u->CR2, 0u);
    EXPECT_EQ(u->CR3 & (USART_CR3_TXFTCFG | USART_CR3_RXFTCFG), 0u) << "thresholds one eighth";
    EXPECT_EQ(u->PRESC, 0u);
  }
  EXPECT_EQ(RCC->D2CCIP2R & (RCC_D2CCIP2R_USART16SEL | RCC_D2CCIP2R_USART234578SEL), 0u);
  EXPECT_NE(RCC->APB2ENR & RCC_APB2ENR_USART1EN, 0u);
  EXPECT_NE(RCC->APB1LENR & RCC_APB1LENR_USART2EN, 0u);
  for (const std::uint32_t pin : {2u, 3u, 9u, 10u}) {
    EXPECT_EQ(field(GPIOA->MODER, pin, 2), GPIO_MODER_ALTERNATE) << "PA" << pin;
    EXPECT_EQ(field(GPIOA->AFR[pin / 8], pin % 8, 4), 7u) << "PA" << pin;
  }

  // Exactly the three application interrupts, all at pre-emption priority 0.
  EXPECT_TRUE(irq_enabled(USART1_IRQn));
  EXPECT_TRUE(irq_enabled(DMA1_Stream0_IRQn));
  // Sensor bytes are moved by DMA1 stream 0, whose interrupt is enabled instead of the one of
  // USART2.
  EXPECT_FALSE(irq_enabled(USART2_IRQn));
  EXPECT_FALSE(irq_enabled(DMA2_Stream7_IRQn));
  EXPECT_EQ(NVIC->IP[USART1_IRQn], 0u);
  EXPECT_EQ(NVIC->IP[DMA1_Stream0_IRQn], 0u);

  EXPECT_EQ(huart1.gState, HAL_UART_STATE_READY);
  EXPECT_EQ(huart1.RxState, HAL_UART_STATE_READY);
  EXPECT_EQ(huart1.hdmarx, nullptr);
  // The handles point at each other: the UART finds its stream through hdmarx, and a stream
  // interrupt finds its UART through Parent.
  EXPECT_EQ(huart2.hdmarx, &hdma_usart2_rx);
  EXPECT_EQ(hdma_usart2_rx.Parent, &huart2);
}

TEST_F(PeripheralSetup, SensorReceiveStreamIsBoundToUsart2RxByteWideAndIdle) {
  MX_DMA_Init();
  MX_USART2_UART_Init();

  EXPECT_NE(RCC->AHB1ENR & RCC_AHB1ENR_DMA1EN, 0u);
  const std::uint32_t cr = DMA1_Stream0->CR;
  EXPECT_EQ(cr & DMA_SxCR_EN, 0u);
  EXPECT_EQ(cr & DMA_SxCR_DIR, DMA_PERIPH_TO_MEMORY);
  // The memory address advances with each byte while the peripheral address stays on the USART
  // data register.
  EXPECT_EQ(cr & (DMA_SxCR_MINC | DMA_SxCR_PINC), DMA_SxCR_MINC);
  EXPECT_EQ(cr & (DMA_SxCR_PSIZE | DMA_SxCR_MSIZE | DMA_SxCR_CIRC | DMA_SxCR_PL), 0u) << "bytes, normal, low";
  EXPECT_NE(cr & DMA_SxCR_TRBUFF, 0u) << "a U(S)ART stream";
  EXPECT_EQ(DMA1_Stream0->FCR & DMA_SxFCR_DMDIS, 0u) << "direct mode";
  EXPECT_EQ(DMAMUX1->CCR[0], DMAMUX_REQUEST_USART2_RX);
  EXPECT_EQ(hdma_usart2_rx.State, HAL_DMA_STATE_READY);
}

TEST_F(PeripheralSetup, Tim5CountsUpAt10MHzStoppedAtZero) {
  MX_TIM5_Init();

  EXPECT_NE(RCC->APB1LENR & RCC_APB1LENR_TIM5EN, 0u);
  // APB1 is divided by 2, so the timer clock is twice its 120 MHz: 240 MHz / (23 + 1) = 10 MHz.
  EXPECT_EQ(TIM5->PSC, 23u);
  // The full 32 bits: at 10 MHz the count wraps after about 429 s.
  EXPECT_EQ(TIM5->ARR, 0xFFFFFFFFu);
  EXPECT_EQ(TIM5->CR1, 0u) << "up, no preload, stopped";
  EXPECT_EQ(TIM5->EGR, TIM_EGR_UG) << "prescaler loaded at once";
  EXPECT_EQ(TIM5->SMCR, 0u);
  EXPECT_EQ(TIM5->CR2 & TIM_CR2_MMS, 0u);
  EXPECT_EQ(htim5.State, HAL_TIM_STATE_READY);

  EXPECT_EQ(HAL_TIM_Base_Start(&htim5), HAL_OK);
  EXPECT_EQ(TIM5->CR1 & TIM_CR1_CEN, TIM_CR1_CEN);
}

TEST_F(BoardTest, ExtiDispatchClearsThePendingLineThenCallsBack) {
  HAL_GPIO_EXTI_IRQHandler(GPIO_PIN_0);
  EXPECT_TRUE(board_test::callbacks.records.empty()) << "nothing pending, nothing to call";

  EXTI->C1PR1 = GPIO_PIN_0;  // a falling edge on PA0
  HAL_GPIO_EXTI_IRQHandler(GPIO_PIN_0);
  ASSERT_EQ(board_test::callbacks.records.size(), 1u);
  // For an ExtiLine record the fixture stores the pin mask in error_code.
  EXPECT_EQ(board_test::callbacks.records[0].error_code, GPIO_PIN_0);
}

}  // namespace
