// USART in asynchronous mode: set-up, interrupt and DMA reception, polled and
// DMA transmission, and the interrupt handler.
//
// Who writes what: the receive direction (RxState, ReceptionMode, the RX
// pointers, CR1 RXNEIE/PEIE, CR3 EIE/DMAR) belongs to whoever arms or ends a
// reception, in practice the UART's or the receive stream's interrupt; the
// transmit direction (gState, the TX fields, CR3 DMAT, CR1 TXEIE/TCIE) to the
// main loop. Control bits are only written when they change, so the two sides
// do not write back each other's stale bits in steady state.
#include <array>

#include "hal_internal.h"

namespace {

constexpr std::uint32_t kEnableAckMs = 10;  // TEACK/REACK follow TE/RE within a few kernel clocks
constexpr std::array<std::uint32_t, 12> kPrescalerDivisors{1, 2, 4, 6, 8, 10, 12, 16, 32, 64, 128, 256};

std::uint32_t kernel_clock_hz(const USART_TypeDef* instance) {
  const std::uint32_t d2ccip2r = RCC->D2CCIP2R;
  std::uint32_t selection = 0;
  std::uint32_t pclk = 0;
  if (instance == USART1) {
    selection = hal::field(d2ccip2r, RCC_D2CCIP2R_USART16SEL, RCC_D2CCIP2R_USART16SEL_Pos);
    pclk = HAL_RCC_GetPCLK2Freq();
  } else if (instance == USART2) {
    selection = hal::field(d2ccip2r, RCC_D2CCIP2R_USART234578SEL, RCC_D2CCIP2R_USART234578SEL_Pos);
    pclk = HAL_RCC_GetPCLK1Freq();
  } else {
    return 0;  // no other USART is wired on this board
  }
  switch (selection) {
    case RCC_USARTSEL_PCLK:
      return pclk;
    case RCC_USARTSEL_HSI_KER:
      return hal::hsi_frequency();
    case RCC_USARTSEL_CSI_KER:
      return 4'000'000;
    default:
      return 0;  // PLL2, PLL3 and LSE are never started by this firmware
  }
}

// BRR for the baud rate, rounded to the nearest divider; 0 if out of range.
std::uint32_t baud_divider(const UART_InitTypeDef& init, std::uint32_t kernel_hz) {
  if (init.BaudRate == 0 || init.ClockPrescaler >= kPrescalerDivisors.size()) return 0;
  const std::uint64_t clock = kernel_hz / kPrescalerDivisors[init.ClockPrescaler];
  const std::uint64_t baud = init.BaudRate;
  std::uint64_t brr = 0;
  if (init.OverSampling == UART_OVERSAMPLING_8) {
    const std::uint64_t usartdiv = (2 * clock + baud / 2) / baud;
    brr = (usartdiv & 0xFFF0u) | ((usartdiv & 0xFu) >> 1);  // BRR[3] must stay 0 with OVER8
    if (usartdiv > USART_BRR_MAX) return 0;
  } else {
    brr = (clock + baud / 2) / baud;
  }
  return brr >= USART_BRR_MIN && brr <= USART_BRR_MAX ? static_cast<std::uint32_t>(brr) : 0;
}

bool init_valid(const UART_HandleTypeDef& h) {
  const UART_InitTypeDef& in = h.Init;
  return in.WordLength == UART_WORDLENGTH_8B && (in.StopBits & ~USART_CR2_STOP) == 0 &&
         (in.Parity & ~(USART_CR1_PCE | USART_CR1_PS)) == 0 && in.Mode != 0 &&
         (in.Mode & ~UART_MODE_TX_RX) == 0 && (in.HwFlowCtl & ~UART_HWCONTROL_RTS_CTS) == 0 &&
         (in.OverSampling & ~USART_CR1_OVER8) == 0 && (in.OneBitSampling & ~USART_CR3_ONEBIT) == 0 &&
         h.AdvancedInit.AdvFeatureInit == UART_ADVFEATURE_NO_INIT && (h.FifoMode & ~USART_CR1_FIFOEN) == 0;
}

// TEACK and REACK follow TE and RE once UE is set: the USART is then ready.
HAL_StatusTypeDef wait_enabled(const UART_HandleTypeDef* huart) {
  USART_TypeDef* u = huart->Instance;
  const std::uint32_t cr1 = u->CR1;
  std::uint32_t acks = 0;
  if ((cr1 & USART_CR1_TE) != 0) acks |= USART_ISR_TEACK;
  if ((cr1 & USART_CR1_RE) != 0) acks |= USART_ISR_REACK;
  return hal::wait_until([u, acks] { return (u->ISR & acks) == acks; }, kEnableAckMs);
}

void set_if_clear(volatile std::uint32_t& reg, std::uint32_t bits) {
  const std::uint32_t value = reg;
  if ((value & bits) != bits) reg = value | bits;
}

void clear_if_set(volatile std::uint32_t& reg, std::uint32_t bits) {
  const std::uint32_t value = reg;
  if ((value & bits) != 0) reg = value & ~bits;
}

std::uint32_t parity_interrupt(const UART_HandleTypeDef* huart) {
  return huart->Init.Parity != UART_PARITY_NONE ? USART_CR1_PEIE : 0u;
}

// Marks the reception over and switches off what it had enabled; the stream,
// if any, is stopped by the caller.
void end_reception(UART_HandleTypeDef* huart) {
  USART_TypeDef* u = huart->Instance;
  clear_if_set(u->CR1, USART_CR1_RXNEIE | USART_CR1_PEIE);
  clear_if_set(u->CR3, USART_CR3_EIE | USART_CR3_DMAR);
  huart->ReceptionMode = HAL_UART_RECEPTION_NONE;
  huart->RxState = HAL_UART_STATE_READY;
}

void end_transmission(UART_HandleTypeDef* huart) {
  USART_TypeDef* u = huart->Instance;
  clear_if_set(u->CR1, USART_CR1_TXEIE | USART_CR1_TCIE);
  clear_if_set(u->CR3, USART_CR3_DMAT);
  huart->gState = HAL_UART_STATE_READY;
}

std::uint32_t hal_errors(std::uint32_t isr) {
  std::uint32_t code = 0;
  if ((isr & USART_ISR_PE) != 0) code |= HAL_UART_ERROR_PE;
  if ((isr & USART_ISR_NE) != 0) code |= HAL_UART_ERROR_NE;
  if ((isr & USART_ISR_FE) != 0) code |= HAL_UART_ERROR_FE;
  if ((isr & USART_ISR_ORE) != 0) code |= HAL_UART_ERROR_ORE;
  return code;
}

// Interrupt reception: one byte from RDR (reading it clears RXNE).
void receive_byte(UART_HandleTypeDef* huart, USART_TypeDef* u) {
  *huart->pRxBuffPtr = static_cast<std::uint8_t>(u->RDR & huart->Mask);
  ++huart->pRxBuffPtr;
  const std::uint16_t left = static_cast<std::uint16_t>(huart->RxXferCount - 1u);
  huart->RxXferCount = left;
  if (left != 0) return;

  huart->ReceptionMode = HAL_UART_RECEPTION_NONE;
  huart->RxState = HAL_UART_STATE_READY;
  HAL_UART_RxCpltCallback(huart);
  // The interrupts stay on while the callback runs, so that its re-arm (the
  // usual case) costs no register writes; switched off if it did not re-arm.
  const HAL_UART_ReceptionModeTypeDef next = huart->ReceptionMode;
  if (next != HAL_UART_RECEPTION_IT) {
    clear_if_set(u->CR1, USART_CR1_RXNEIE | USART_CR1_PEIE);
    if (next == HAL_UART_RECEPTION_NONE) clear_if_set(u->CR3, USART_CR3_EIE);
  }
}

void abort_stream(DMA_HandleTypeDef* hdma, UART_HandleTypeDef* huart) {
  if (hdma != nullptr && HAL_DMA_Abort(hdma) != HAL_OK) huart->ErrorCode = huart->ErrorCode | HAL_UART_ERROR_DMA;
}

// Everything but a clean received byte: errors, a stray RXNE, transmit complete.
void handle_other_events(UART_HandleTypeDef* huart, USART_TypeDef* u, std::uint32_t isr) {
  const std::uint32_t errors = isr & USART_ISR_ERRORS;
  // An overrun, or any error during a DMA reception, ends the reception in
  // progress; the byte waiting in RDR stays there for the next one.
  const bool ends_reception =
      errors != 0 && ((errors & USART_ISR_ORE) != 0 || huart->ReceptionMode == HAL_UART_RECEPTION_DMA);
  if (errors != 0) {
    u->ICR = errors;
    huart->ErrorCode = huart->ErrorCode | hal_errors(errors);
  }

  if (ends_reception) {
    const bool by_dma = huart->ReceptionMode == HAL_UART_RECEPTION_DMA;
    end_reception(huart);
    if (by_dma) abort_stream(huart->hdmarx, huart);
    HAL_UART_ErrorCallback(huart);  // may arm a new reception
  } else if ((isr & USART_ISR_RXNE) != 0) {
    if (huart->ReceptionMode == HAL_UART_RECEPTION_IT) {
      receive_byte(huart, u);  // parity, framing and noise errors still deliver their byte
    } else if (huart->ReceptionMode == HAL_UART_RECEPTION_NONE) {
      clear_if_set(u->CR1, USART_CR1_RXNEIE);  // no reception: the byte waits in RDR for the next one
    }
    if (errors != 0) {
      HAL_UART_ErrorCallback(huart);
      huart->ErrorCode = HAL_UART_ERROR_NONE;  // reported, and reception goes on
    }
  } else if (errors != 0) {
    HAL_UART_ErrorCallback(huart);
    huart->ErrorCode = HAL_UART_ERROR_NONE;
  }

  if ((isr & USART_ISR_TC) != 0 && (u->CR1 & USART_CR1_TCIE) != 0) {
    end_transmission(huart);
    HAL_UART_TxCpltCallback(huart);
  }
}

UART_HandleTypeDef* owner(DMA_HandleTypeDef* hdma) { return static_cast<UART_HandleTypeDef*>(hdma->Parent); }

void rx_dma_complete(DMA_HandleTypeDef* hdma) {
  UART_HandleTypeDef* huart = owner(hdma);
  if (hdma->Init.Mode != DMA_CIRCULAR) {
    huart->RxXferCount = 0;
    end_reception(huart);  // DMAR and the error interrupts off, reception ready: the callback may re-arm
  }
  HAL_UART_RxCpltCallback(huart);
}

void rx_dma_half(DMA_HandleTypeDef* hdma) { HAL_UART_RxHalfCpltCallback(owner(hdma)); }

// Only reached when the transmit stream's interrupt is enabled: the last byte
// is in the USART, its end is signalled by TC.
void tx_dma_complete(DMA_HandleTypeDef* hdma) {
  UART_HandleTypeDef* huart = owner(hdma);
  if (hdma->Init.Mode == DMA_CIRCULAR) {
    HAL_UART_TxCpltCallback(huart);
    return;
  }
  huart->TxXferCount = 0;
  clear_if_set(huart->Instance->CR3, USART_CR3_DMAT);
  set_if_clear(huart->Instance->CR1, USART_CR1_TCIE);
}

void tx_dma_half(DMA_HandleTypeDef* hdma) { HAL_UART_TxHalfCpltCallback(owner(hdma)); }

void dma_error(DMA_HandleTypeDef* hdma) {
  UART_HandleTypeDef* huart = owner(hdma);
  if (hdma == huart->hdmarx && huart->ReceptionMode == HAL_UART_RECEPTION_DMA) end_reception(huart);
  if (hdma == huart->hdmatx && huart->gState == HAL_UART_STATE_BUSY_TX) end_transmission(huart);
  huart->ErrorCode = huart->ErrorCode | HAL_UART_ERROR_DMA;
  HAL_UART_ErrorCallback(huart);
}

std::uint32_t address_of(const volatile void* p) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p));
}

// Rewrites USART configuration bits that are writable only while UE is clear,
// and enables the USART again as it was.
HAL_StatusTypeDef reconfigure_disabled(UART_HandleTypeDef* huart, std::uint32_t cr1_clear, std::uint32_t cr3_clear,
                                       std::uint32_t cr3_set) {
  if (huart == nullptr || huart->Instance == nullptr) return HAL_ERROR;
  if (!hal::try_lock(*huart)) return HAL_BUSY;
  huart->gState = HAL_UART_STATE_BUSY;
  USART_TypeDef* u = huart->Instance;
  const std::uint32_t cr1 = u->CR1;
  u->CR1 = cr1 & ~USART_CR1_UE;
  device::modify_bits(u->CR3, cr3_clear, cr3_set);
  u->CR1 = cr1 & ~cr1_clear;
  const HAL_StatusTypeDef status = (cr1 & USART_CR1_UE) != 0 ? wait_enabled(huart) : HAL_OK;
  huart->gState = HAL_UART_STATE_READY;
  hal::unlock(*huart);
  return status;
}

// Takes the receive direction for a reception of Size bytes into pData. Busy when a
// reception is in hand or the handle is locked (the loop is starting a transfer).
HAL_StatusTypeDef claim_reception(UART_HandleTypeDef* huart, std::uint8_t* pData, std::uint16_t Size,
                                  HAL_UART_ReceptionModeTypeDef mode) {
  if (huart->RxState != HAL_UART_STATE_READY) return HAL_BUSY;
  if (pData == nullptr || Size == 0) return HAL_ERROR;
  if (!hal::try_lock(*huart)) return HAL_BUSY;
  huart->pRxBuffPtr = pData;
  huart->RxXferSize = Size;
  huart->RxXferCount = Size;
  huart->ErrorCode = HAL_UART_ERROR_NONE;
  huart->ReceptionMode = mode;
  huart->RxState = HAL_UART_STATE_BUSY_RX;
  hal::unlock(*huart);
  return HAL_OK;
}

void bind_dma_callbacks(DMA_HandleTypeDef* hdma, void (*complete)(DMA_HandleTypeDef*),
                        void (*half)(DMA_HandleTypeDef*)) {
  hdma->XferCpltCallback = complete;
  hdma->XferHalfCpltCallback = half;
  hdma->XferErrorCallback = dma_error;
  hdma->XferAbortCallback = nullptr;
}

}  // namespace

HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef* huart) {
  if (huart == nullptr || huart->Instance == nullptr) return HAL_ERROR;
  if (huart->gState == HAL_UART_STATE_RESET) {
    huart->Lock = HAL_UNLOCKED;
    HAL_UART_MspInit(huart);  // clocks and pins, on the first initialisation only
  }
  if (!init_valid(*huart)) return HAL_ERROR;
  const std::uint32_t brr = baud_divider(huart->Init, kernel_clock_hz(huart->Instance));
  if (brr == 0) return HAL_ERROR;

  huart->gState = HAL_UART_STATE_BUSY;
  USART_TypeDef* u = huart->Instance;
  const UART_InitTypeDef& in = huart->Init;
  u->CR1 = 0;  // UE clear: the frame format and the divider are writable
  u->CR1 = in.WordLength | in.Parity | in.Mode | in.OverSampling | huart->FifoMode;
  u->CR2 = in.StopBits;  // asynchronous: no LIN, no clock output, no advanced features
  u->CR3 = (u->CR3 & (USART_CR3_TXFTCFG | USART_CR3_RXFTCFG)) | in.HwFlowCtl | in.OneBitSampling;
  u->PRESC = in.ClockPrescaler;
  u->BRR = brr;
  huart->Mask = in.Parity == UART_PARITY_NONE ? 0xFFu : 0x7Fu;  // parity takes the eighth bit

  device::set_bits(u->CR1, USART_CR1_UE);
  const HAL_StatusTypeDef status = wait_enabled(huart);
  huart->ErrorCode = HAL_UART_ERROR_NONE;
  huart->ReceptionMode = HAL_UART_RECEPTION_NONE;
  huart->gState = HAL_UART_STATE_READY;
  huart->RxState = HAL_UART_STATE_READY;
  return status;
}

HAL_StatusTypeDef HAL_UARTEx_SetTxFifoThreshold(UART_HandleTypeDef* huart, std::uint32_t TxFifoThreshold) {
  if ((TxFifoThreshold & ~(USART_CR3_TXFTCFG >> USART_CR3_TXFTCFG_Pos)) != 0) return HAL_ERROR;
  return reconfigure_disabled(huart, 0, USART_CR3_TXFTCFG, TxFifoThreshold << USART_CR3_TXFTCFG_Pos);
}

HAL_StatusTypeDef HAL_UARTEx_SetRxFifoThreshold(UART_HandleTypeDef* huart, std::uint32_t RxFifoThreshold) {
  if ((RxFifoThreshold & ~(USART_CR3_RXFTCFG >> USART_CR3_RXFTCFG_Pos)) != 0) return HAL_ERROR;
  return reconfigure_disabled(huart, 0, USART_CR3_RXFTCFG, RxFifoThreshold << USART_CR3_RXFTCFG_Pos);
}

HAL_StatusTypeDef HAL_UARTEx_DisableFifoMode(UART_HandleTypeDef* huart) {
  const HAL_StatusTypeDef status = reconfigure_disabled(huart, USART_CR1_FIFOEN, 0, 0);
  if (status == HAL_OK) huart->FifoMode = UART_FIFOMODE_DISABLE;
  return status;
}

HAL_StatusTypeDef HAL_UART_Receive_IT(UART_HandleTypeDef* huart, std::uint8_t* pData, std::uint16_t Size) {
  const HAL_StatusTypeDef claimed = claim_reception(huart, pData, Size, HAL_UART_RECEPTION_IT);
  if (claimed != HAL_OK) return claimed;

  USART_TypeDef* u = huart->Instance;
  set_if_clear(u->CR3, USART_CR3_EIE);
  set_if_clear(u->CR1, USART_CR1_RXNEIE | parity_interrupt(huart));
  return HAL_OK;
}

HAL_StatusTypeDef HAL_UART_Receive_DMA(UART_HandleTypeDef* huart, std::uint8_t* pData, std::uint16_t Size) {
  if (huart->RxState == HAL_UART_STATE_READY && huart->hdmarx == nullptr) return HAL_ERROR;
  const HAL_StatusTypeDef claimed = claim_reception(huart, pData, Size, HAL_UART_RECEPTION_DMA);
  if (claimed != HAL_OK) return claimed;

  DMA_HandleTypeDef* hdma = huart->hdmarx;
  bind_dma_callbacks(hdma, rx_dma_complete, rx_dma_half);
  USART_TypeDef* u = huart->Instance;
  if (HAL_DMA_Start_IT(hdma, address_of(&u->RDR), address_of(pData), Size) != HAL_OK) {
    huart->ErrorCode = HAL_UART_ERROR_DMA;
    huart->ReceptionMode = HAL_UART_RECEPTION_NONE;
    huart->RxState = HAL_UART_STATE_READY;
    return HAL_ERROR;
  }
  const std::uint32_t pe = parity_interrupt(huart);
  if (pe != 0) set_if_clear(u->CR1, pe);
  set_if_clear(u->CR3, USART_CR3_EIE | USART_CR3_DMAR);
  return HAL_OK;
}

HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef* huart, const std::uint8_t* pData, std::uint16_t Size,
                                    std::uint32_t Timeout) {
  if (huart->gState != HAL_UART_STATE_READY) return HAL_BUSY;
  if (pData == nullptr || Size == 0) return HAL_ERROR;
  if (!hal::try_lock(*huart)) return HAL_BUSY;
  huart->ErrorCode = HAL_UART_ERROR_NONE;
  huart->gState = HAL_UART_STATE_BUSY_TX;
  hal::unlock(*huart);  // held only while the state changes

  USART_TypeDef* u = huart->Instance;
  huart->pTxBuffPtr = pData;
  huart->TxXferSize = Size;
  huart->TxXferCount = Size;
  const std::uint32_t start = HAL_GetTick();
  const auto wait_flag = [u, start, Timeout](std::uint32_t flag) {
    while ((u->ISR & flag) == 0) {
      if (Timeout != HAL_MAX_DELAY && HAL_GetTick() - start > Timeout) return (u->ISR & flag) != 0;
    }
    return true;
  };
  for (std::uint16_t i = 0; i < Size; ++i) {
    if (!wait_flag(USART_ISR_TXE)) {
      huart->gState = HAL_UART_STATE_READY;
      return HAL_TIMEOUT;
    }
    u->TDR = pData[i];
    huart->TxXferCount = static_cast<std::uint16_t>(Size - i - 1);
  }
  const bool sent = wait_flag(USART_ISR_TC);  // the last stop bit has left the shift register
  huart->gState = HAL_UART_STATE_READY;
  return sent ? HAL_OK : HAL_TIMEOUT;
}

HAL_StatusTypeDef HAL_UART_Transmit_DMA(UART_HandleTypeDef* huart, const std::uint8_t* pData, std::uint16_t Size) {
  if (huart->gState != HAL_UART_STATE_READY) return HAL_BUSY;
  if (pData == nullptr || Size == 0 || huart->hdmatx == nullptr) return HAL_ERROR;
  if (!hal::try_lock(*huart)) return HAL_BUSY;
  huart->pTxBuffPtr = pData;
  huart->TxXferSize = Size;
  huart->TxXferCount = Size;
  huart->ErrorCode = HAL_UART_ERROR_NONE;
  huart->gState = HAL_UART_STATE_BUSY_TX;
  hal::unlock(*huart);

  DMA_HandleTypeDef* hdma = huart->hdmatx;
  bind_dma_callbacks(hdma, tx_dma_complete, tx_dma_half);
  USART_TypeDef* u = huart->Instance;
  if (HAL_DMA_Start_IT(hdma, address_of(pData), address_of(&u->TDR), Size) != HAL_OK) {
    huart->ErrorCode = HAL_UART_ERROR_DMA;
    huart->gState = HAL_UART_STATE_READY;
    return HAL_ERROR;
  }
  u->ICR = USART_ICR_TCCF;  // TC now marks the end of this transfer
  set_if_clear(u->CR3, USART_CR3_DMAT);
  return HAL_OK;
}

HAL_StatusTypeDef HAL_UART_DMAStop(UART_HandleTypeDef* huart) {
  USART_TypeDef* u = huart->Instance;
  if (huart->gState == HAL_UART_STATE_BUSY_TX && (u->CR3 & USART_CR3_DMAT) != 0) {
    clear_if_set(u->CR3, USART_CR3_DMAT);
    abort_stream(huart->hdmatx, huart);
    end_transmission(huart);
  }
  if (huart->ReceptionMode == HAL_UART_RECEPTION_DMA) {
    end_reception(huart);
    abort_stream(huart->hdmarx, huart);
  }
  return HAL_OK;
}

HAL_StatusTypeDef HAL_UART_AbortReceive(UART_HandleTypeDef* huart) {
  const bool by_dma = huart->ReceptionMode == HAL_UART_RECEPTION_DMA;
  end_reception(huart);
  if (by_dma) abort_stream(huart->hdmarx, huart);
  huart->Instance->ICR = USART_ISR_ERRORS;
  huart->RxXferCount = 0;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_UART_AbortTransmit(UART_HandleTypeDef* huart) {
  const bool by_dma = (huart->Instance->CR3 & USART_CR3_DMAT) != 0;
  end_transmission(huart);
  if (by_dma) abort_stream(huart->hdmatx, huart);
  huart->TxXferCount = 0;
  return HAL_OK;
}

void HAL_UART_IRQHandler(UART_HandleTypeDef* huart) {
  USART_TypeDef* u = huart->Instance;
  const std::uint32_t isr = u->ISR;
  // The hot path: one clean byte for an interrupt reception.
  if ((isr & (USART_ISR_ERRORS | USART_ISR_RXNE)) == USART_ISR_RXNE &&
      huart->ReceptionMode == HAL_UART_RECEPTION_IT) {
    receive_byte(huart, u);
    return;
  }
  handle_other_events(huart, u, isr);
}

__attribute__((weak)) void HAL_UART_MspInit(UART_HandleTypeDef* /*huart*/) {}
__attribute__((weak)) void HAL_UART_RxCpltCallback(UART_HandleTypeDef* /*huart*/) {}
__attribute__((weak)) void HAL_UART_RxHalfCpltCallback(UART_HandleTypeDef* /*huart*/) {}
__attribute__((weak)) void HAL_UART_TxCpltCallback(UART_HandleTypeDef* /*huart*/) {}
__attribute__((weak)) void HAL_UART_TxHalfCpltCallback(UART_HandleTypeDef* /*huart*/) {}
__attribute__((weak)) void HAL_UART_ErrorCallback(UART_HandleTypeDef* /*huart*/) {}
