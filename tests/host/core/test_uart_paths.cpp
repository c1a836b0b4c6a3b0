// The UART's interrupt and DMA paths: what reaches the callbacks, in which state,
// and that a callback can arm the next reception from there.
#include <array>

#include "board_fixture.h"
#include "dma.h"
#include "usart.h"

namespace {

using board_test::bus_address;
using board_test::callbacks;
using board_test::Event;

// Runs the UART and DMA handlers by calling them directly, against registers that are ordinary
// host memory. Flags therefore do not rise or clear by themselves: the two helpers set what the
// hardware would have set, and the tests read back what the code last wrote.
class UartPaths : public board_test::BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    board_test::set_working_clock_tree();
    // The idle flags are in place before either USART is initialised.
    board_test::set_usarts_idle();
    MX_USART1_UART_Init();
    MX_DMA_Init();
    MX_USART2_UART_Init();
  }

  // One byte arrives on the host link, with the given error flags.
  static void host_byte(std::uint8_t value, std::uint32_t errors = 0) {
    // The byte goes in before the handler runs, because the handler reads RDR. ISR is assigned
    // whole, so error flags from an earlier byte do not carry over.
    USART1->RDR = value;
    USART1->ISR = USART_ISR_TEACK | USART_ISR_REACK | USART_ISR_TXE | USART_ISR_RXNE | errors;
    HAL_UART_IRQHandler(&huart1);
  }

  // The receive stream raises flags (LISR bits of stream 0).
  static void sensor_stream_event(std::uint32_t flags) {
    // The stream drops EN by itself when a transfer completes or fails, but not at the half-way
    // mark. Host memory does not, so the helper does it here.
    if ((flags & (DMA_FLAG_TCIF | DMA_FLAG_TEIF)) != 0) device::clear_bits(DMA1_Stream0->CR, DMA_SxCR_EN);
    DMA1->LISR = flags;
    HAL_DMA_IRQHandler(&hdma_usart2_rx);
    // A write to LIFCR does not clear LISR in plain memory. Zeroing it by hand keeps this event
    // from being seen again with the next one.
    DMA1->LISR = 0;
  }

  // Starts as zeros, which the overrun test relies on to show that no byte was stored.
  std::array<std::uint8_t, 4> host_rx_{};
  std::array<std::uint8_t, 1032> frame_{};
};

TEST_F(UartPaths, AByteCompletesAOneByteReceptionWhoseCallbackRearmsIt) {
  ASSERT_EQ(HAL_UART_Receive_IT(&huart1, host_rx_.data(), 1), HAL_OK);
  EXPECT_NE(USART1->CR1 & USART_CR1_RXNEIE, 0u);
  EXPECT_NE(USART1->CR3 & USART_CR3_EIE, 0u);
  // Starts as a failure, so a callback that never runs cannot pass for a successful re-arm.
  HAL_StatusTypeDef rearm = HAL_ERROR;
  // The second reception gets its own slot, so that the first byte can still be checked
  // afterwards.
  callbacks.on_rx_complete = [&](UART_HandleTypeDef* h) { rearm = HAL_UART_Receive_IT(h, host_rx_.data() + 1, 1); };

  host_byte(0x5A);

  ASSERT_EQ(callbacks.records.size(), 1u);
  EXPECT_EQ(callbacks.records[0].huart, &huart1);
  EXPECT_EQ(callbacks.records[0].rx_state, HAL_UART_STATE_READY) << "idle while the callback runs";
  EXPECT_EQ(rearm, HAL_OK);
  EXPECT_EQ(host_rx_[0], 0x5A);
  // The record above holds the state during the callback; by now the callback has armed the next
  // byte, so the same handle is busy again.
  EXPECT_EQ(huart1.RxState, HAL_UART_STATE_BUSY_RX);
  EXPECT_NE(USART1->CR1 & USART_CR1_RXNEIE, 0u);

  host_byte(0x33);
  EXPECT_EQ(host_rx_[1], 0x33);
  EXPECT_EQ(callbacks.records.size(), 2u);
}

TEST_F(UartPaths, AReceptionNotRearmedEndsWithItsInterruptsOff) {
  ASSERT_EQ(HAL_UART_Receive_IT(&huart1, host_rx_.data(), 3), HAL_OK);
  host_byte(1);
  host_byte(2);
  EXPECT_TRUE(callbacks.records.empty()) << "two of three bytes";
  host_byte(3);

  ASSERT_EQ(callbacks.records.size(), 1u);
  // Weights each position to check the order as well as the values: 1 + 2 * 10 + 3 * 100 = 321,
  // while swapped bytes would give another sum.
  EXPECT_EQ(host_rx_[0] + host_rx_[1] * 10 + host_rx_[2] * 100, 321);
  EXPECT_EQ(huart1.RxState, HAL_UART_STATE_READY);
  EXPECT_EQ(USART1->CR1 & (USART_CR1_RXNEIE | USART_CR1_PEIE), 0u);
  EXPECT_EQ(USART1->CR3 & USART_CR3_EIE, 0u);
}

TEST_F(UartPaths, AnOverrunEndsTheReceptionAndTheErrorCallbackCanResumeIt) {
  ASSERT_EQ(HAL_UART_Receive_IT(&huart1, host_rx_.data(), 1), HAL_OK);
  callbacks.on_error = [&](UART_HandleTypeDef* h) {
    EXPECT_EQ(HAL_UART_Receive_IT(h, host_rx_.data(), 1), HAL_OK);
  };

  host_byte(0x11, USART_ISR_ORE);

  ASSERT_EQ(callbacks.records.size(), 1u);
  EXPECT_EQ(callbacks.records[0].event, Event::Error);
  EXPECT_EQ(callbacks.records[0].rx_state, HAL_UART_STATE_READY) << "ended before the callback";
  EXPECT_EQ(callbacks.records[0].error_code & HAL_UART_ERROR_ORE, HAL_UART_ERROR_ORE);
  // ICR keeps the last value written, so equality shows that this write cleared the overrun flag
  // and no other.
  EXPECT_EQ(USART1->ICR, USART_ICR_ORECF);
  EXPECT_EQ(host_rx_[0], 0) << "the byte in RDR waits for the resumed reception";
  EXPECT_EQ(huart1.RxState, HAL_UART_STATE_BUSY_RX);

  host_byte(0x11);  // RXNE still set after ORE is cleared
  EXPECT_EQ(host_rx_[0], 0x11);
  EXPECT_EQ(callbacks.records.back().event, Event::RxComplete);
}

TEST_F(UartPaths, ParityFramingAndNoiseErrorsStillDeliverTheirByte) {
  const std::array<std::pair<std::uint32_t, std::uint32_t>, 3> errors = {
      {{USART_ISR_PE, HAL_UART_ERROR_PE}, {USART_ISR_FE, HAL_UART_ERROR_FE}, {USART_ISR_NE, HAL_UART_ERROR_NE}}};
  for (const auto& [flag, code] : errors) {
    // Each round starts with an empty list, so that records 0 and 1 belong to the flag under test.
    callbacks.records.clear();
    ASSERT_EQ(HAL_UART_Receive_IT(&huart1, host_rx_.data(), 1), HAL_OK);
    host_byte(0x7E, flag);

    ASSERT_EQ(callbacks.records.size(), 2u);
    // The byte is delivered before its error is reported, unlike an overrun, where the error
    // callback is the only one.
    EXPECT_EQ(callbacks.records[0].event, Event::RxComplete);
    EXPECT_EQ(callbacks.records[1].event, Event::Error);
    EXPECT_EQ(callbacks.records[1].error_code, code);
    EXPECT_EQ(host_rx_[0], 0x7E);
    // These clear bits sit at the same positions in ICR as their flags in ISR, so the flag itself
    // is the expected value.
    EXPECT_EQ(USART1->ICR, flag);
    EXPECT_EQ(huart1.ErrorCode, HAL_UART_ERROR_NONE) << "reported once";
  }
}

TEST_F(UartPaths, ArmingIsRefusedWhileTheHandleIsLockedOrAReceptionIsArmed) {
  huart1.Lock = HAL_LOCKED;  // the loop is in the middle of starting a transmission
  EXPECT_EQ(HAL_UART_Receive_IT(&huart1, host_rx_.data(), 1), HAL_BUSY);
  // A refused call must leave the state untouched, or the reception could not be armed once the
  // lock is free.
  EXPECT_EQ(huart1.RxState, HAL_UART_STATE_READY);
  huart1.Lock = HAL_UNLOCKED;

  ASSERT_EQ(HAL_UART_Receive_IT(&huart1, host_rx_.data(), 1), HAL_OK);
  EXPECT_EQ(HAL_UART_Receive_IT(&huart1, host_rx_.data(), 1), HAL_BUSY);
  // This handle is idle and unlocked, so the missing buffer is the reason for the refusal, and it
  // gives an error instead of busy.
  EXPECT_EQ(HAL_UART_Receive_IT(&huart2, nullptr, 1), HAL_ERROR);
}

TEST_F(UartPaths, AStrayByteWithoutReceptionSwitchesItsInterruptOffAndStaysInRdr) {
  device::set_bits(USART1->CR1, USART_CR1_RXNEIE);  // left on by an interrupted read-modify-write
  host_byte(0x42);
  EXPECT_TRUE(callbacks.records.empty());
  // With the byte left in RDR, RXNE stays set on the chip. If the interrupt stayed enabled it
  // would be taken again at once, without end.
  EXPECT_EQ(USART1->CR1 & USART_CR1_RXNEIE, 0u);
}

TEST_F(UartPaths, SensorFrameArrivesThroughTheStreamAndTheCallbackRearmsIt) {
  ASSERT_EQ(HAL_UART_Receive_DMA(&huart2, frame_.data(), 1032), HAL_OK);
  EXPECT_EQ(DMA1_Stream0->NDTR, 1032u);
  EXPECT_EQ(DMA1_Stream0->PAR, bus_address(&USART2->RDR));
  EXPECT_EQ(DMA1_Stream0->M0AR, bus_address(frame_.data()));
  EXPECT_EQ(DMA1_Stream0->CR & (DMA_SxCR_EN | DMA_SxCR_TCIE | DMA_SxCR_HTIE | DMA_SxCR_TEIE),
            DMA_SxCR_EN | DMA_SxCR_TCIE | DMA_SxCR_HTIE | DMA_SxCR_TEIE);
  EXPECT_EQ(USART2->CR3 & (USART_CR3_DMAR | USART_CR3_EIE), USART_CR3_DMAR | USART_CR3_EIE);
  EXPECT_EQ(HAL_UART_Receive_DMA(&huart2, frame_.data(), 1032), HAL_BUSY);

  sensor_stream_event(DMA_FLAG_HTIF);
  ASSERT_EQ(callbacks.records.size(), 1u);
  EXPECT_EQ(callbacks.records[0].event, Event::RxHalf);
  // The half-way event is only a notice: the same transfer goes on into the second half of the
  // buffer.
  EXPECT_EQ(huart2.RxState, HAL_UART_STATE_BUSY_RX);
  EXPECT_EQ(DMA1->LIFCR, DMA_FLAG_HTIF);

  // Both start at values the checks below reject, so they fail if the callback does not run.
  std::uint32_t dmar_in_callback = 1;
  std::uint32_t cleared_before_callback = 0;
  HAL_StatusTypeDef rearm = HAL_ERROR;
  callbacks.on_rx_complete = [&](UART_HandleTypeDef* h) {
    // Sampled before re-arming, which turns DMAR on again and may write LIFCR again.
    dmar_in_callback = USART2->CR3 & USART_CR3_DMAR;
    cleared_before_callback = DMA1->LIFCR;
    rearm = HAL_UART_Receive_DMA(h, frame_.data(), 1032);
  };
  sensor_stream_event(DMA_FLAG_TCIF);

  ASSERT_EQ(callbacks.records.size(), 2u);
  EXPECT_EQ(callbacks.records[1].event, Event::RxComplete);
  EXPECT_EQ(callbacks.records[1].huart, &huart2);
  EXPECT_EQ(callbacks.records[1].rx_state, HAL_UART_STATE_READY);
  EXPECT_EQ(dmar_in_callback, 0u) << "the request is off while the callback runs";
  EXPECT_EQ(cleared_before_callback, DMA_FLAG_TCIF);
  EXPECT_EQ(rearm, HAL_OK);
  EXPECT_NE(DMA1_Stream0->CR & DMA_SxCR_EN, 0u) << "the next frame's transfer runs";
}

TEST_F(UartPaths, ATransferErrorEndsTheSensorReceptionAndTheErrorCallbackCanRestartIt) {
  ASSERT_EQ(HAL_UART_Receive_DMA(&huart2, frame_.data(), 1032), HAL_OK);
  HAL_StatusTypeDef restart = HAL_ERROR;
  callbacks.on_error = [&](UART_HandleTypeDef* h) { restart = HAL_UART_Receive_DMA(h, frame_.data(), 1032); };

  sensor_stream_event(DMA_FLAG_TEIF);

  ASSERT_EQ(callbacks.records.size(), 1u);
  EXPECT_EQ(callbacks.records[0].event, Event::Error);
  EXPECT_EQ(callbacks.records[0].rx_state, HAL_UART_STATE_READY);
  EXPECT_EQ(callbacks.records[0].error_code & HAL_UART_ERROR_DMA, HAL_UART_ERROR_DMA);
  EXPECT_EQ(DMA1->LIFCR, DMA_FLAGS_ALL);
  EXPECT_EQ(restart, HAL_OK);
  EXPECT_EQ(huart2.RxState, HAL_UART_STATE_BUSY_RX);
}

TEST_F(UartPaths, DmaTransmissionHoldsTheHandleUntilDmaStopAndLeavesReceptionAlone) {
  DMA_HandleTypeDef tx{};
  // On the chip the controller's registers can be written only once its clock is on, so this
  // precedes the stream's set-up.
  device::set_bits(RCC->AHB1ENR, RCC_AHB1ENR_DMA2EN);
  tx.Instance = DMA2_Stream7;
  tx.Init.Request = DMAMUX_REQUEST_USART1_TX;
  tx.Init.Direction = DMA_MEMORY_TO_PERIPH;
  tx.Init.MemInc = DMA_MINC_ENABLE;
  tx.Init.Priority = DMA_PRIORITY_MEDIUM;
  tx.Init.FIFOThreshold = DMA_FIFO_THRESHOLD_FULL;
  // The link goes both ways: the UART finds its stream through hdmatx, and the stream finds its
  // UART through Parent.
  tx.Parent = &huart1;
  huart1.hdmatx = &tx;
  ASSERT_EQ(HAL_DMA_DeInit(&tx), HAL_OK);
  ASSERT_EQ(HAL_DMA_Init(&tx), HAL_OK);
  // DMAMUX1 serves the eight DMA1 streams first, so stream 7 of DMA2 has channel 8 + 7 = 15.
  EXPECT_EQ(DMAMUX1->CCR[15], DMAMUX_REQUEST_USART1_TX);
  // Armed before the transmission, so that the stop below has a running reception it could
  // disturb.
  ASSERT_EQ(HAL_UART_Receive_IT(&huart1, host_rx_.data(), 1), HAL_OK);

  const std::array<std::uint8_t, 5> frame = {0x55, 0xAA, 0x50, 0x00, 0x01};
  ASSERT_EQ(HAL_UART_Transmit_DMA(&huart1, frame.data(), frame.size()), HAL_OK);
  EXPECT_EQ(DMA2_Stream7->PAR, bus_address(&USART1->TDR));
  EXPECT_EQ(DMA2_Stream7->M0AR, bus_address(frame.data()));
  EXPECT_EQ(DMA2_Stream7->NDTR, frame.size());
  EXPECT_NE(USART1->CR3 & USART_CR3_DMAT, 0u);
  EXPECT_EQ(HAL_UART_Transmit_DMA(&huart1, frame.data(), frame.size()), HAL_BUSY);

  device::clear_bits(DMA2_Stream7->CR, DMA_SxCR_EN);  // the stream has moved the last byte
  ASSERT_EQ(HAL_UART_DMAStop(&huart1), HAL_OK);
  EXPECT_EQ(huart1.gState, HAL_UART_STATE_READY);
  EXPECT_EQ(USART1->CR3 & USART_CR3_DMAT, 0u);
  EXPECT_EQ(huart1.RxState, HAL_UART_STATE_BUSY_RX) << "the host byte reception keeps running";
  EXPECT_NE(USART1->CR1 & USART_CR1_RXNEIE, 0u);
  // The stop has released the handle, so the same call that was busy before is now accepted.
  EXPECT_EQ(HAL_UART_Transmit_DMA(&huart1, frame.data(), frame.size()), HAL_OK);
}

TEST_F(UartPaths, PolledTransmitWritesEachByteAndWaitsForTheLastToLeave) {
  const std::array<std::uint8_t, 4> command = {0x00, 0x00, 0x4E, 0x20};
  EXPECT_EQ(HAL_UART_Transmit(&huart2, command.data(), command.size(), 100), HAL_OK);
  // TDR keeps only the last write, here the fourth byte of the command.
  EXPECT_EQ(USART2->TDR, 0x20u);
  EXPECT_EQ(huart2.gState, HAL_UART_STATE_READY);
  huart2.Lock = HAL_LOCKED;
  EXPECT_EQ(HAL_UART_Transmit(&huart2, command.data(), command.size(), 100), HAL_BUSY);
}

}  // namespace
