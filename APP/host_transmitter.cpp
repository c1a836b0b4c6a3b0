#include "host_transmitter.h"

#include <algorithm>
#include <cstring>

#include "VORN_Method.h"

namespace {

constexpr IRQn_Type kStreamIrq = DMA2_Stream7_IRQn;  // enabled in the stream, never at the NVIC

bool transfer_complete() { return (DMA2->HISR & DMA_HISR_TCIF7) != 0; }

// The stream's interrupt line stays asserted while a flag it enables is set, and with
// it the NVIC's pending bit; only a new rise of that bit is a wake-up event. So the
// half-transfer flag is cleared, then the pending bit, before each sleep.
void rearm_completion_event() {
  DMA2->HIFCR = DMA_HIFCR_CHTIF7;
  HAL_NVIC_ClearPendingIRQ(kStreamIrq);
}

}  // namespace

void HostTransmitter::free_finished_transfer() {
  if (transfer_complete()) {
    DMA2->HIFCR = DMA_HIFCR_CTCIF7 | DMA_HIFCR_CHTIF7;
    HAL_NVIC_ClearPendingIRQ(kStreamIrq);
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
    rearm_completion_event();
    if (transfer_complete()) continue;  // it ended while the event was re-armed
    // Wakes when the transfer completes (its interrupt pends: SEVONPEND), at any
    // interrupt taken since the flag was tested, and at the latest at the next tick.
    HAL_PWR_EnterSLEEPMode(PWR_MAINREGULATOR_ON, PWR_SLEEPENTRY_WFE_NO_EVT_CLEAR);
  }
}

bool HostTransmitter::is_free() {
  free_finished_transfer();
  return uart_.gState != HAL_UART_STATE_BUSY_TX;
}

void HostTransmitter::start(std::span<const std::uint8_t> frame) {
  HAL_NVIC_ClearPendingIRQ(kStreamIrq);  // whatever an earlier transfer left pending
  (void)HAL_UART_Transmit_DMA(&uart_, frame.data(), static_cast<std::uint16_t>(frame.size()));
  started_ms_ = HAL_GetTick();
}

std::optional<HostTransmitter::Wait> HostFrameWriter::begin(std::uint8_t command, std::uint16_t length) {
  if (std::size_t{length} + VORN_FRAME_OVERHEAD > buffer_.size()) return std::nullopt;
  const HostTransmitter::Wait waited = transmitter_.wait_until_free();
  vorn::write_header(command, length, buffer_.data());
  length_ = length;
  written_ = 0;
  started_ = false;
  return waited;
}

void HostFrameWriter::append(std::span<const std::uint8_t> bytes) {
  bytes = bytes.first(std::min<std::size_t>(bytes.size(), length_ - written_));
  if (!started_ && written_ + bytes.size() >= kLeadBytes) {
    // The lead first, so that the stream starts before the rest is copied.
    const std::size_t lead = kLeadBytes - written_;
    copy(bytes.first(lead));
    start();
    bytes = bytes.subspan(lead);
  }
  copy(bytes);
}

void HostFrameWriter::copy(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  std::memcpy(buffer_.data() + vorn::kOffsetPayload + written_, bytes.data(), bytes.size());
  written_ = static_cast<std::uint16_t>(written_ + bytes.size());
}

void HostFrameWriter::end() {
  std::uint8_t* payload = buffer_.data() + vorn::kOffsetPayload;
  std::fill(payload + written_, payload + length_, std::uint8_t{0});
  written_ = length_;
  vorn::write_crc(length_, buffer_.data());  // behind the stream's start for all but short frames
  if (!started_) start();
}

std::uint32_t HostFrameWriter::frame_bytes() const { return std::uint32_t{length_} + VORN_FRAME_OVERHEAD; }

void HostFrameWriter::start() {
  started_ = true;
  transmitter_.start(buffer_.first(frame_bytes()));
  if (after_start_ != nullptr) after_start_();
}
