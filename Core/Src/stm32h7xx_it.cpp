// Exception and interrupt handlers. Each device handler only forwards to the
// vendor layer, which calls the application's callbacks in the same interrupt.
#include "stm32h7xx_it.h"

#include "stm32h7xx_hal.h"
#include "usart.h"

namespace {

// Faults are terminal: only a reset leaves them (no watchdog runs).
[[noreturn]] void halt() {
  for (;;) {
  }
}

}  // namespace

void NMI_Handler(void) { halt(); }
void HardFault_Handler(void) { halt(); }
void MemManage_Handler(void) { halt(); }
void BusFault_Handler(void) { halt(); }
void UsageFault_Handler(void) { halt(); }
void SVC_Handler(void) {}
void DebugMon_Handler(void) {}
void PendSV_Handler(void) {}

void SysTick_Handler(void) { HAL_IncTick(); }

// Frame gate (PA0, falling edge).
void EXTI0_IRQHandler(void) { HAL_GPIO_EXTI_IRQHandler(GPIO_PIN_0); }

// Sensor frame received (USART2 RX stream).
void DMA1_Stream0_IRQHandler(void) { HAL_DMA_IRQHandler(&hdma_usart2_rx); }

// Host byte received.
void USART1_IRQHandler(void) { HAL_UART_IRQHandler(&huart1); }
