/*
 * Puts the register memory and the peripheral handles into known states for the board-support
 * tests, and takes the place of the application's callbacks. Plain memory raises no status bits by
 * itself, so the set_ helpers write the ready and idle flags that the chip would show. What the
 * vendor layer calls back lands in one shared object. SetUp wipes registers, handles and that
 * object, so states and hooks must be set after it.
 */
#include "board_fixture.h"

#include <cstdlib>

#include "host_registers.h"
#include "main.h"
#include "tim.h"
#include "usart.h"

namespace board_test {

Callbacks callbacks;

void set_working_clock_tree() {
  RCC->CR = RCC_CR_HSION | RCC_CR_HSIRDY | RCC_CR_HSEON | RCC_CR_HSERDY | RCC_CR_PLL1ON | RCC_CR_PLL1RDY;
  RCC->CFGR = RCC_CFGR_SW_PLL1 | RCC_CFGR_SWS_PLL1;
  RCC->PLLCKSELR = RCC_PLLCKSELR_PLLSRC_HSE | (5u << RCC_PLLCKSELR_DIVM1_Pos);
  RCC->PLLCFGR = RCC_PLLCFGR_DIVP1EN | RCC_PLLCFGR_DIVQ1EN | RCC_PLLCFGR_DIVR1EN | RCC_PLL1VCIRANGE_2;
  // The fields hold each factor minus one: 25 MHz / 5 x (191 + 1) / (1 + 1) = 480 MHz.
  RCC->PLL1DIVR = (191u << RCC_PLL1DIVR_N1_Pos) | (1u << RCC_PLL1DIVR_P1_Pos) | (5u << RCC_PLL1DIVR_Q1_Pos) |
                  (1u << RCC_PLL1DIVR_R1_Pos);
  RCC->D1CFGR = RCC_HCLK_DIV2 | RCC_APB3_DIV2;
  RCC->D2CFGR = RCC_APB1_DIV2 | RCC_APB2_DIV2;
  RCC->D3CFGR = RCC_APB4_DIV2;
}

void set_usarts_idle() {
  for (USART_TypeDef* u : {USART1, USART2}) {
    u->ISR = USART_ISR_TEACK | USART_ISR_REACK | USART_ISR_TXE | USART_ISR_TC;
  }
}

void BoardTest::SetUp() {
  host::reset_registers();
  huart1 = {};
  huart2 = {};
  hdma_usart2_rx = {};
  htim5 = {};
  callbacks = {};
}

std::uint32_t bus_address(const volatile void* p) {
  // Keeps the low 32 bits of a 64-bit host pointer, as many as a bus address register holds.
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p));
}

}  // namespace board_test

using board_test::callbacks;
using board_test::Event;

// The firmware's callbacks, as a test sees them.
void HAL_UART_RxCpltCallback(UART_HandleTypeDef* huart) {
  // Recorded before the hook runs, since a hook that restarts reception changes RxState.
  callbacks.records.push_back({Event::RxComplete, huart, huart->RxState, huart->ErrorCode});
  if (callbacks.on_rx_complete) callbacks.on_rx_complete(huart);
}

void HAL_UART_RxHalfCpltCallback(UART_HandleTypeDef* huart) {
  callbacks.records.push_back({Event::RxHalf, huart, huart->RxState, huart->ErrorCode});
}

void HAL_UART_ErrorCallback(UART_HandleTypeDef* huart) {
  callbacks.records.push_back({Event::Error, huart, huart->RxState, huart->ErrorCode});
  if (callbacks.on_error) callbacks.on_error(huart);
}

void HAL_GPIO_EXTI_Callback(std::uint16_t GPIO_Pin) {
  callbacks.records.push_back({Event::ExtiLine, nullptr, HAL_UART_STATE_RESET, GPIO_Pin});
}

// The fatal stop: a configuration the tests expect to succeed did not.
void Error_Handler(void) {
  ADD_FAILURE() << "Error_Handler reached";
  std::abort();
}
