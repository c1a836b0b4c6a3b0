// The two serial links: USART1 to the host, USART2 to the sensor module.
#pragma once

#include "stm32h7xx_hal.h"

extern UART_HandleTypeDef huart1;         // host link
extern UART_HandleTypeDef huart2;         // sensor link
extern DMA_HandleTypeDef hdma_usart2_rx;  // DMA1 Stream 0, USART2 reception, linked with huart2

extern "C" {
void MX_USART1_UART_Init(void);
void MX_USART2_UART_Init(void);  // after MX_DMA_Init: sets up DMA1 Stream 0
}
