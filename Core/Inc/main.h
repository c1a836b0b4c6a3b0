// Board start-up: the clock tree and the fatal stop.
#pragma once

#include "stm32h7xx_hal.h"

extern "C" {

// PLL1 from the 25 MHz crystal: core 480 MHz, buses 240 MHz, APBs 120 MHz.
// Returns only on success.
void SystemClock_Config(void);

// The fatal stop of the start-up: interrupts off, then an endless loop.
[[noreturn]] void Error_Handler(void);

}  // extern "C"

// Start-up configuration calls either succeed or stop the board.
inline void require_ok(HAL_StatusTypeDef status) {
  if (status != HAL_OK) Error_Handler();
}
