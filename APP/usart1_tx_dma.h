// The host link's transmit stream: DMA2 Stream 7 feeding USART1, linked with huart1.
#pragma once

#include <cstdint>

#include "stm32h7xx_hal.h"

inline constexpr std::uint32_t HOST_TX_DMA_REQUEST = DMAMUX_REQUEST_USART1_TX;  // 42

extern DMA_HandleTypeDef g_dma_handle;

// Clocks the stream's controller, links the stream with huart1 and programs it for
// one-shot byte transfers from memory to the USART. Once, at application start-up.
void dma_init(DMA_Stream_TypeDef* dma_stream_handle, std::uint32_t ch);
