#include "host_transmitter.h"

void HostTransmitter::free_finished_transfer() {
  if ((DMA2->HISR & DMA_HISR_TCIF7) != 0) {
    DMA2->HIFCR = DMA_HIFCR_CTCIF7;
    (void)HAL_UART_DMAStop(&uart_);
  }
}

HostTransmitter::Wait HostTransmitter::wait_until_free() {
  for (;;) {
    free_finished_transfer();
    if (uart_.gState != HAL_UART_STATE_BUSY_TX) return Wait::kFree;
    if (HAL_GetTick() - started_ms_ > stuck_after_ms_) {
      (void)HAL_UART_AbortTransmit(&uart_);
      return Wait::kAborted;
    }
    // The 1 kHz tick wakes the wait at least every millisecond.
    HAL_PWR_EnterSLEEPMode(PWR_MAINREGULATOR_ON, PWR_SLEEPENTRY_WFI);
  }
}

HAL_StatusTypeDef HostTransmitter::start(std::span<const std::uint8_t> frame) {
  const HAL_StatusTypeDef status =
      HAL_UART_Transmit_DMA(&uart_, frame.data(), static_cast<std::uint16_t>(frame.size()));
  started_ms_ = HAL_GetTick();
  return status;
}
