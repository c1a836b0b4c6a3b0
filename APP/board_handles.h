// Vendor-layer handles that the board start-up (Core) defines and configures,
// as the application sees them.
#pragma once

#include "stm32h7xx_hal.h"

extern UART_HandleTypeDef huart1;     // USART1, host link
extern UART_HandleTypeDef huart2;     // USART2, sensor link
extern DMA_HandleTypeDef hdma_usart2_rx;  // DMA1 Stream 0, sensor reception, linked with huart2
extern TIM_HandleTypeDef htim5;       // TIM5, free-running 10 MHz counter of the microsecond delay
