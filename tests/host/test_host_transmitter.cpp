// The host transmitter on its own, on the host stand-in of the board: DMA2 Stream 7
// into USART1, the transfer-complete flag as the only sign that a frame has ended.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "board_handles.h"
#include "hal_host.h"
#include "host_transmitter.h"
#include "usart1_tx_dma.h"

namespace {

constexpr std::uint32_t STUCK_AFTER_MS = 23;

class HostTransmitterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::board().power_on();
    dma_init(DMA2_Stream7, HOST_TX_DMA_REQUEST);
    HAL_PWR_EnableSEVOnPend();  // as the application's start-up does
  }
  void TearDown() override { host::board().power_on(); }
  host::Board& hw() { return host::board(); }

  std::array<std::uint8_t, 1037> frame_{};
  HostTransmitter tx_{huart1, STUCK_AFTER_MS};
};

TEST_F(HostTransmitterTest, FreeAtOnceAfterResetWithoutACompleteFlag) {
  hw().advance_ns(5 * host::NS_PER_MS);
  const std::uint64_t t0 = hw().now_ns();
  tx_.wait_until_free();
  EXPECT_EQ(hw().now_ns(), t0);
  tx_.start(frame_);
  EXPECT_EQ(hw().host_transfers.size(), 1u);
}

TEST_F(HostTransmitterTest, WaitsForTheFrameInFlightThenTheNextStarts) {
  tx_.start(frame_);
  const std::uint64_t t0 = hw().now_ns();
  tx_.start(std::span(frame_).first(8));
  EXPECT_EQ(hw().host_transfers.size(), 1u) << "a frame in flight is never disturbed";
  tx_.wait_until_free();
  const std::uint64_t line_ns = frame_.size() * host::BYTE_NS;
  // The stream's interrupt pending at the end wakes the wait: not the next tick.
  EXPECT_EQ(hw().now_ns(), t0 + line_ns);
  tx_.start(std::span(frame_).first(8));
  EXPECT_EQ(hw().host_transfers.size(), 2u);
  EXPECT_EQ(hw().host_aborts, 0u);
}

// The stand-in's stream reads each byte when USART1 takes it, as on the chip: the first
// two at the start (the first goes straight on to the shift register), byte i at i - 1
// byte times after it. A byte written before that goes out; one written after does not.
TEST_F(HostTransmitterTest, EachByteIsReadFromMemoryWhenTheUsartTakesIt) {
  frame_.fill(0x11);
  const std::uint64_t t0 = hw().now_ns();
  tx_.start(frame_);
  frame_[1] = 0x22;  // read already
  frame_[2] = 0x33;  // read one byte time after the start
  hw().advance_to_ns(t0 + 10 * host::BYTE_NS);
  EXPECT_EQ(hw().host_transfers[0].bytes.size(), 12u);
  hw().advance_to_ns(t0 + 1034 * host::BYTE_NS - 1);
  frame_[1035] = 0x44;  // in time, by a nanosecond
  hw().advance_to_ns(t0 + 1035 * host::BYTE_NS);
  frame_[1036] = 0x55;  // read as time reached it
  hw().finish_host_transfer();
  const auto& sent = hw().host_transfers[0];
  ASSERT_TRUE(sent.complete());
  EXPECT_EQ(sent.bytes[1], 0x11);
  EXPECT_EQ(sent.bytes[2], 0x33);
  EXPECT_EQ(sent.bytes[1035], 0x44);
  EXPECT_EQ(sent.bytes[1036], 0x11);
}

TEST_F(HostTransmitterTest, WithoutSevOnPendTheWaitEndsOnlyAtTheNextTick) {
  SCB->SCR = SCB->SCR & ~SCB_SCR_SEVONPEND;
  hw().advance_ns(host::NS_PER_MS / 2);
  tx_.start(frame_);
  ASSERT_EQ(hw().host_transfers.size(), 1u);
  const std::uint64_t end = hw().now_ns() + frame_.size() * host::BYTE_NS;
  tx_.wait_until_free();
  EXPECT_GT(hw().now_ns(), end);
  EXPECT_EQ(hw().now_ns() % host::NS_PER_MS, 0u);
}

TEST_F(HostTransmitterTest, StuckTransferIsAbortedAfterTheStatedTime) {
  hw().host_dma_stalls = true;
  tx_.start(frame_);
  ASSERT_EQ(hw().host_transfers.size(), 1u);
  const std::uint64_t t0 = hw().now_ns();
  tx_.wait_until_free();
  EXPECT_GT(hw().now_ns() - t0, STUCK_AFTER_MS * host::NS_PER_MS - host::NS_PER_MS) << "not before its time";
  EXPECT_LE(hw().now_ns() - t0, (STUCK_AFTER_MS + 2) * host::NS_PER_MS);
  EXPECT_EQ(hw().host_aborts, 1u);
  tx_.start(frame_);
  EXPECT_EQ(hw().host_transfers.size(), 2u) << "the link recovers";
}

}  // namespace
