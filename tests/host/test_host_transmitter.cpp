// The host transmitter on its own, on the host stand-in of the board: DMA2 Stream 7
// into USART1, the transfer-complete flag as the only sign that a frame has ended.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "board_handles.h"
#include "hal_host.h"
#include "VORN_Method.h"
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

// --- frames written while they are sent ------------------------------------------

class HostFrameWriterTest : public HostTransmitterTest {
 protected:
  static void after_start() { ++starts_seen; }
  static inline int starts_seen = 0;
  std::array<std::uint8_t, 2048> buffer_{};
  HostFrameWriter writer_{tx_, buffer_, after_start};
};

// Whatever the length and however the payload is cut, the host gets the frame the
// codec packs; the stream starts once kLeadBytes of payload are in (a shorter
// payload: at the end, CRC included), and the CRC written after the start arrives.
TEST_F(HostFrameWriterTest, SendsThePackedFrameStartingOnceTheLeadIsIn) {
  for (const std::uint16_t length : {0, 1, 15, 16, 17, 1030, 2041}) {
    SCOPED_TRACE(length);
    hw().finish_host_transfer();
    hw().host_transfers.clear();
    starts_seen = 0;
    std::vector<std::uint8_t> payload(length);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + 3);
    ASSERT_TRUE(writer_.begin(0x61, length));
    for (std::size_t at = 0; at < payload.size(); at += 5) {
      const std::size_t n = std::min<std::size_t>(5, payload.size() - at);
      writer_.append(std::span(payload).subspan(at, n));
      const bool lead_in = at + n >= HostFrameWriter::kLeadBytes;
      ASSERT_EQ(hw().host_transfers.size(), lead_in ? 1u : 0u) << "after " << at + n << " bytes";
    }
    writer_.end();
    EXPECT_EQ(starts_seen, 1);
    hw().finish_host_transfer();
    ASSERT_EQ(hw().host_transfers.size(), 1u);
    std::vector<std::uint8_t> packed(length + VORN_FRAME_OVERHEAD);
    VORN_Protocol_Pack(0x61, length, payload.data(), packed.data());
    EXPECT_EQ(hw().host_transfers[0].bytes, packed);
    EXPECT_EQ(writer_.frame_bytes(), packed.size());
  }
}

TEST_F(HostFrameWriterTest, AFrameTooLongForTheBufferIsNeitherWaitedForNorSent) {
  tx_.start(frame_);  // a frame in flight
  const std::uint64_t t0 = hw().now_ns();
  EXPECT_FALSE(writer_.begin(0x61, 2042));
  EXPECT_EQ(hw().now_ns(), t0);
  EXPECT_EQ(hw().host_transfers.size(), 1u);
}

TEST_F(HostFrameWriterTest, PayloadBytesNeverAppendedGoOutAsZeros) {
  buffer_.fill(0x5A);  // what an earlier frame left
  ASSERT_TRUE(writer_.begin(0x50, 20));
  writer_.append(std::vector<std::uint8_t>(18, 0x11));
  writer_.end();
  hw().finish_host_transfer();
  std::vector<std::uint8_t> payload(18, 0x11);
  payload.resize(20, 0x00);
  std::vector<std::uint8_t> packed(27);
  VORN_Protocol_Pack(0x50, 20, payload.data(), packed.data());
  EXPECT_EQ(hw().host_transfers[0].bytes, packed);
}

}  // namespace
