// The host link end to end: bytes go in through the USART1 interrupt path, one loop
// pass runs, and the frames the DMA transmitter started are what the host receives.
#include <string>
#include <vector>

#include "acquisition_state.h"
#include "app_fixture.h"

namespace apptest {
namespace {

class HostLink : public Board {
 protected:
  // Loop passes until virtual time `t` (an idle pass sleeps up to the next tick).
  void run_loop_until(std::uint64_t t) {
    for (int i = 0; i < 100000 && hw().now_ns() < t; ++i) pass();
  }
  // Schedules `bytes` at the line rate, the first one ending at `t`; returns when the last ends.
  std::uint64_t arrive_at_line_rate(const Bytes& bytes, std::uint64_t t) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      hw().at_ns(t + i * host::BYTE_NS, [this, b = bytes[i]] { host_sends(Bytes{b}); });
    }
    return t + (bytes.size() - 1) * host::BYTE_NS;
  }
};

const Bytes IDENTITY_REQUEST = {0x55, 0xAA, 0x50, 0x00, 0x01, 0x00, 0x00, 0x00};

TEST_F(HostLink, IdentityAnsweredAlsoWithCrcBypassButNotWithBadCrc) {
  start();
  const Bytes identity = {'Q', 'Z', '7', '-', '1', '6', '9', '9'};

  host_sends(IDENTITY_REQUEST);
  pass();
  auto r = replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].command, CMD_GET_IDENTITY);
  EXPECT_EQ(r[0].payload, identity);

  let_transmission_finish();
  host_sends({0x55, 0xAA, 0x50, 0x00, 0x01, 0x00, 0xEE, 0xEE});
  pass();
  r = replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].payload, identity);

  host_sends({0x55, 0xAA, 0x50, 0x00, 0x01, 0x00, 0x12, 0x34});
  pass();
  EXPECT_TRUE(replies().empty());

  host_sends(IDENTITY_REQUEST);
  pass();
  EXPECT_EQ(replies().size(), 1u);
}

TEST_F(HostLink, SetTimeForwardsToTheModuleAndEchoes) {
  start();
  const Bytes request = {0x55, 0xAA, 0x51, 0x00, 0x04, 0x00, 0x00, 0x00, 0x14, 0x56, 0xA5};
  shutter_time = 7;
  host_sends(request);
  const std::uint64_t t0 = hw().now_ns();
  pass();
  EXPECT_EQ(shutter_time, 20u);
  ASSERT_EQ(hw().sensor_commands.size(), 1u);
  EXPECT_EQ(hw().sensor_commands[0].bytes, (Bytes{0x00, 0x00, 0x4E, 0x20}));
  ASSERT_EQ(hw().host_transfers.size(), 1u);
  hw().finish_host_transfer();
  EXPECT_EQ(hw().host_transfers[0].bytes, request);
  EXPECT_GE(hw().host_transfers[0].start_ns, t0 + 4 * host::BYTE_NS) << "the module gets the time before the reply";

  // A one-byte payload: the missing bytes read as 0.
  let_transmission_finish();
  hw().host_transfers.clear();
  host_sends(CMD_SET_INTEGRATION_TIME, {0x01});
  pass();
  EXPECT_EQ(shutter_time, 16777216u);
  auto r = replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].payload, (Bytes{0x01, 0x00, 0x00, 0x00}));
  // 16777216 ms does not fit in 32-bit microseconds; the module gets the longest time, not a wrapped one.
  EXPECT_EQ(hw().sensor_commands.back().bytes, (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST_F(HostLink, GetTimeAfterPowerUp) {
  start();
  host_sends(CMD_GET_INTEGRATION_TIME, {0x00});
  pass();
  auto r = replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].payload, (Bytes{0x00, 0x00, 0x00, 0x14}));
}

TEST_F(HostLink, TemperatureReplyCarriesTheFloatBits) {
  thermometer.set_temperature(0x0178);  // 23.5 C
  start();
  host_sends(CMD_GET_TEMPERATURE, {0x00});
  pass();
  hw().finish_host_transfer();
  ASSERT_EQ(hw().host_transfers.size(), 1u);
  EXPECT_EQ(hw().host_transfers[0].bytes, (Bytes{0x55, 0xAA, 0x54, 0x00, 0x04, 0x41, 0xBC, 0x00, 0x00, 0x25, 0xED}));
  EXPECT_EQ(Temperature, 23.5f);
}

TEST_F(HostLink, TemperatureFailureIsAQuietNan) {
  // A missing device must not read as a temperature.
  thermometer.absent = true;
  start();
  host_sends(CMD_GET_TEMPERATURE, {0x00});
  pass();
  auto r = replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].payload, (Bytes{0x7F, 0xC0, 0x00, 0x00}));
}

TEST_F(HostLink, ShutterCommandsDriveThePinsAndEcho) {
  start();
  const Bytes open_1 = {0x55, 0xAA, 0x55, 0x00, 0x01, 0x01, 0x11, 0x89};
  host_sends(open_1);
  pass();
  EXPECT_TRUE(hw().output_latch(GPIOD, GPIO_PIN_1));
  hw().finish_host_transfer();
  ASSERT_EQ(hw().host_transfers.size(), 1u);
  EXPECT_EQ(hw().host_transfers[0].bytes, open_1);

  let_transmission_finish();
  hw().host_transfers.clear();
  const auto writes_before = hw().pin_writes.size();
  host_sends(CMD_SHUTTER_OPEN, {0x03});
  pass();
  EXPECT_EQ(hw().pin_writes.size(), writes_before) << "no such shutter: no pin changes";
  auto r = replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].payload, (Bytes{0x03}));

  let_transmission_finish();
  host_sends(CMD_SHUTTER_CLOSE, {0x01});
  pass();
  EXPECT_FALSE(hw().output_latch(GPIOD, GPIO_PIN_1));
  EXPECT_EQ(replies().size(), 1u);
}

TEST_F(HostLink, SetDataTypeEchoes) {
  start();
  const Bytes request = {0x55, 0xAA, 0x60, 0x00, 0x05, 0x01, 0x00, 0x00, 0x00, 0x08, 0x87, 0x0C};
  host_sends(request);
  pass();
  EXPECT_EQ(Send_Data_Type, 1);
  EXPECT_EQ(Target_Average_Times, 8);
  hw().finish_host_transfer();
  ASSERT_EQ(hw().host_transfers.size(), 1u);
  EXPECT_EQ(hw().host_transfers[0].bytes, request);

  let_transmission_finish();
  hw().host_transfers.clear();
  host_sends(CMD_SET_DATA_TYPE, {0x01});
  pass();
  EXPECT_EQ(Target_Average_Times, 0);
  auto r = replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].payload, (Bytes{0x01, 0x00, 0x00, 0x00, 0x00}));
}

TEST_F(HostLink, SetDataTypeWithRequestBitGetsItsDataFrameToo) {
  // The data frame waits for the 12-byte echo still on the line; it is not dropped.
  start();
  sensor_sends_frame(flat_sensor_frame(321));
  host_sends(CMD_SET_DATA_TYPE, {0x80, 0x00, 0x00, 0x00, 0x01});
  pass();
  auto r = replies();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].command, CMD_SET_DATA_TYPE);
  EXPECT_EQ(r[1].command, CMD_REQUEST_FRAME);
  ASSERT_EQ(r[1].payload.size(), PIXEL_FRAME_BYTES);
  EXPECT_EQ(values_of(r[1].payload)[0], 321);
  EXPECT_EQ(Send_Data_Type, DATA_TYPE_RAW);
}

TEST_F(HostLink, FrameRequestIsServedInTheSamePassAndGetDataTypeHidesTheBit) {
  start();
  Send_Data_Type = DATA_TYPE_AVERAGE;
  host_sends(CMD_REQUEST_FRAME, {0x00});
  pass();
  auto r = replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].command, CMD_REQUEST_FRAME);
  EXPECT_EQ(r[0].payload, Bytes(PIXEL_FRAME_BYTES, 0)) << "nothing received yet: zeros";

  let_transmission_finish();
  host_sends(CMD_GET_DATA_TYPE, {0x00});
  pass();
  hw().finish_host_transfer();
  ASSERT_EQ(hw().host_transfers.size(), 1u);
  EXPECT_EQ(hw().host_transfers[0].bytes, (Bytes{0x55, 0xAA, 0x62, 0x00, 0x01, 0x01, 0x11, 0x89}));
}

TEST_F(HostLink, UnknownCommandsAreSilent) {
  start();
  for (const std::uint8_t command : {0x4F, 0x57, 0x5F, 0x63, 0xFF}) {
    host_sends(command, {0x01, 0x02, 0x03, 0x04, 0x05});
    pass();
    EXPECT_TRUE(replies().empty()) << int(command);
  }
  EXPECT_EQ(shutter_time, 20u);
  EXPECT_EQ(mode, MODE_MEASURE);
  EXPECT_EQ(Send_Data_Type, 0);
  EXPECT_TRUE(hw().sensor_commands.empty());
}

TEST_F(HostLink, EmptyPayloadFrameIsNotActedOnAndSparesTheFrameBehindIt) {
  // The empty frame goes alone: the request that completes its 8th byte is answered.
  start();
  host_sends(frame_of(CMD_GET_IDENTITY, {}));
  pass();
  host_sends(IDENTITY_REQUEST);
  pass(2);
  auto r = replies();
  ASSERT_EQ(r.size(), 1u) << "the empty frame gets no reply, the request behind it does";
  EXPECT_EQ(r[0].payload.size(), 8u);
}

TEST_F(HostLink, PartialFrameIsKeptForFiveMillisecondsAfterItsLastByteThenGivenUp) {
  // A frame cut short, or one whose length field is damaged, must not take the requests
  // behind it as its payload: it is given up once the line has been quiet for the quiet
  // time, which counts from the last byte's arrival, whenever in the tick that is, and
  // is at least 5 ms (a pause of a little over 4 ms never ends a frame).
  const Bytes set_time = frame_of(CMD_SET_INTEGRATION_TIME, {0x00, 0x00, 0x00, 0x2A});
  struct Case {
    const char* what;
    std::size_t split;  // bytes of the set-time frame before the pause
  };
  const Case cases[] = {{"cut short", 9}, {"header only", 5}, {"a lone header byte", 1}};
  for (const Case& c : cases) {
    for (const std::uint64_t into_tick_us : {50u, 500u, 950u}) {
      for (const std::uint64_t pause_us : {4900u, 7000u}) {
        SCOPED_TRACE(std::string(c.what) + ", last byte " + std::to_string(into_tick_us) + " us into its tick, pause " +
                     std::to_string(pause_us) + " us");
        restart();
        const std::uint64_t last_byte = (hw().now_ns() / host::NS_PER_MS + 2) * host::NS_PER_MS + into_tick_us * 1000;
        const Bytes head(set_time.begin(), set_time.begin() + static_cast<std::ptrdiff_t>(c.split));
        const Bytes rest(set_time.begin() + static_cast<std::ptrdiff_t>(c.split), set_time.end());
        hw().at_ns(last_byte, [&] { host_sends(head); });
        hw().at_ns(last_byte + pause_us * host::NS_PER_US, [&] {
          host_sends(rest);
          host_sends(IDENTITY_REQUEST);
        });
        run_loop_until(last_byte + pause_us * host::NS_PER_US + 2 * host::NS_PER_MS);
        const auto r = replies();
        if (pause_us < 5000) {
          EXPECT_EQ(shutter_time, 42u) << "a pause shorter than 5 ms keeps the frame together";
          ASSERT_EQ(r.size(), 2u);
          EXPECT_EQ(r[0].command, CMD_SET_INTEGRATION_TIME);
          EXPECT_EQ(r[1].command, CMD_GET_IDENTITY);
        } else {
          EXPECT_EQ(shutter_time, 20u) << "the head was given up, its rest is not a frame";
          ASSERT_EQ(r.size(), 1u);
          EXPECT_EQ(r[0].command, CMD_GET_IDENTITY);
        }
      }
    }
  }
}

TEST_F(HostLink, TwoBufferedFramesAreBothActedOnInOrder) {
  // Acting on a frame consumes only its own bytes: a second frame already received
  // behind it is acted on next.
  start();
  host_sends(CMD_SHUTTER_OPEN, {0x01});
  host_sends(CMD_SHUTTER_OPEN, {0x02});
  pass(3);
  auto r = replies();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].payload, (Bytes{0x01}));
  EXPECT_EQ(r[1].payload, (Bytes{0x02}));
  EXPECT_TRUE(hw().output_latch(GPIOD, GPIO_PIN_1));
  EXPECT_TRUE(hw().output_latch(GPIOD, GPIO_PIN_0));
}

TEST_F(HostLink, BytesThatComeWhileTheInterpreterRepliesAreKept) {
  // Bytes the interrupt stores while the interpreter acts (here while a reply waits for
  // the data frame on the line) stay queued, whatever the interpreter consumes.
  const Bytes get_time = frame_of(CMD_GET_INTEGRATION_TIME, {0x00});
  struct Case {
    std::string what;
    Bytes stream;
  };
  std::vector<Case> cases = {{"a request", get_time}};
  for (const std::size_t length : {1u, 100u, 150u, 185u}) {  // 185: the failed frame and the request fill the queue
    Bytes failed = frame_of(CMD_SET_INTEGRATION_TIME, Bytes(length, 0x11));
    failed[failed.size() - 1] ^= 0x5A;
    failed.insert(failed.end(), get_time.begin(), get_time.end());
    cases.push_back({"a failed frame of " + std::to_string(length) + " payload bytes, a request right behind", failed});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    host_sends(CMD_REQUEST_FRAME, {0x00});
    pass();  // the data frame is on the line for 11.2 ms
    host_sends(IDENTITY_REQUEST);
    arrive_at_line_rate(c.stream, hw().now_ns() + host::BYTE_NS);
    pass();  // the identity reply waits for the data frame, the stream comes in meanwhile
    run_loop_until(hw().now_ns() + 5 * host::NS_PER_MS);
    const auto r = replies();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].command, CMD_REQUEST_FRAME);
    EXPECT_EQ(r[1].command, CMD_GET_IDENTITY);
    EXPECT_EQ(r[2].command, CMD_GET_INTEGRATION_TIME);
    EXPECT_EQ(r[2].payload, (Bytes{0x00, 0x00, 0x00, 0x14}));
    EXPECT_EQ(shutter_time, 20u) << "the failed set-time was never acted on";
  }
}

TEST_F(HostLink, RequestBehindStaleHeadersWaitsOneQuietTimeWhateverTheirNumber) {
  // Unfinished headers that have all gone quiet are given up together: a request behind
  // 1, 20 or 40 of them waits one quiet time, not one per header, and is answered.
  const Bytes stale = {0x55, 0xAA, CMD_SET_INTEGRATION_TIME, 0x00, 0x64};  // announces 100 bytes, then stops
  for (const int count : {1, 20, 40}) {
    for (const std::uint64_t gap_ns : {std::uint64_t{0}, host::NS_PER_MS}) {
      SCOPED_TRACE(std::to_string(count) + " stale headers, gap " + std::to_string(gap_ns) + " ns");
      restart();
      Bytes headers;
      for (int i = 0; i < count; ++i) headers.insert(headers.end(), stale.begin(), stale.end());
      const std::uint64_t headers_end = arrive_at_line_rate(headers, hw().now_ns() + 300 * host::NS_PER_US);
      const std::uint64_t request_end = arrive_at_line_rate(IDENTITY_REQUEST, headers_end + gap_ns + host::BYTE_NS);
      run_loop_until(request_end + 200 * host::NS_PER_MS);
      ASSERT_EQ(hw().host_transfers.size(), 1u) << "answered, once";
      const std::uint64_t waited = hw().host_transfers[0].start_ns - request_end;
      EXPECT_GT(waited, 5 * host::NS_PER_MS) << "not before the quiet time";
      EXPECT_LE(waited, 7 * host::NS_PER_MS) << "within one quiet time";
      EXPECT_EQ(replies()[0].command, CMD_GET_IDENTITY);
    }
  }
}

TEST_F(HostLink, IncompleteFrameIsKeptAndActedOnOnce) {
  start();
  const Bytes request = frame_of(CMD_SET_INTEGRATION_TIME, {0x00, 0x00, 0x00, 0x2A});
  host_sends(Bytes(request.begin(), request.begin() + 8));
  pass(2);
  EXPECT_EQ(g_usart_rx_sta, 8);
  EXPECT_TRUE(hw().host_transfers.empty());
  host_sends(Bytes(request.begin() + 8, request.end()));
  pass(3);
  EXPECT_EQ(shutter_time, 42u);
  EXPECT_EQ(replies().size(), 1u);
  EXPECT_EQ(hw().sensor_commands.size(), 1u);
}

TEST_F(HostLink, BytesBeforeAHeaderAreDroppedAndTheFrameBehindThemKept) {
  // Stray bytes in front of a request go without the request's head, so its tail
  // never becomes the stray bytes in front of the next request.
  struct Case {
    const char* what;
    Bytes stray;
  };
  const Case cases[] = {
      {"noise", {0x13, 0x37, 0x00}},
      {"the tail of a request whose head was lost", {0x00, 0x01, 0x00, 0x00, 0x00}},
      {"a lone 55", {0x55}},
      {"noise ending in 55 55", {0x42, 0x55, 0x55}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    host_sends(c.stray);
    for (int attempt = 0; attempt < 2; ++attempt) {  // the byte-by-byte arrival of each request
      for (const std::uint8_t byte : IDENTITY_REQUEST) {
        host_sends({byte});
        pass();
      }
    }
    auto r = replies();
    ASSERT_EQ(r.size(), 2u) << "both requests answered";
    EXPECT_EQ(r[0].command, CMD_GET_IDENTITY);
  }
}

TEST_F(HostLink, OversizedFrameIsDiscardedAsSoonAsItsLengthIsIn) {
  // A header declaring 300 payload bytes is given up at once, not after 200 bytes have come.
  start();
  host_sends({0x55, 0xAA, 0x50, 0x01, 0x2C});
  pass();
  host_sends(IDENTITY_REQUEST);
  pass(2);
  EXPECT_EQ(replies().size(), 1u);

  // The largest frame that fits (193-byte payload) is still waited for.
  let_transmission_finish();
  const Bytes largest = frame_of(CMD_GET_IDENTITY, Bytes(193, 0x00));
  host_sends(Bytes(largest.begin(), largest.begin() + 8));
  pass(2);
  host_sends(Bytes(largest.begin() + 8, largest.end()));
  pass(2);
  EXPECT_EQ(replies().size(), 1u);
}

TEST_F(HostLink, FullBufferDropsBytesAndIsEmptiedByTheNextAttempt) {
  start();
  // A frame that declares 190 bytes but never completes: 250 bytes of it arrive.
  Bytes flood = {0x55, 0xAA, 0x50, 0x00, 190};
  flood.resize(250, 0x33);
  host_sends(flood);  // ASan guards the end of g_usart_rx_buf
  pass(2);
  host_sends(IDENTITY_REQUEST);
  pass(2);
  EXPECT_EQ(replies().size(), 1u);
}

TEST_F(HostLink, ReplyDueDuringADataFrameWaitsForIt) {
  // A reply offered while the 1037-byte data frame is on the line follows it; it is not lost.
  start();
  host_sends(CMD_REQUEST_FRAME, {0x00});
  pass();
  host_sends(IDENTITY_REQUEST);
  pass();
  ASSERT_EQ(hw().host_transfers.size(), 2u);
  const auto& data = hw().host_transfers[0];
  const auto& reply = hw().host_transfers[1];
  const std::uint64_t data_line_ns = data.size * host::BYTE_NS;
  EXPECT_GE(reply.start_ns, data.start_ns + data_line_ns);
  EXPECT_LE(reply.start_ns, data.start_ns + data_line_ns + host::NS_PER_MS) << "no longer than a tick after it";
  auto r = replies();
  EXPECT_EQ(r[0].command, CMD_REQUEST_FRAME);
  EXPECT_EQ(r[1].command, CMD_GET_IDENTITY);
  EXPECT_EQ(hw().host_aborts, 0u);
}

TEST_F(HostLink, StuckTransferIsAbortedSoTheLinkRecovers) {
  // A transfer that never completes would have held the transmitter for ever.
  start();
  hw().host_dma_stalls = true;
  host_sends(CMD_REQUEST_FRAME, {0x00});
  pass();
  host_sends(IDENTITY_REQUEST);
  pass();
  ASSERT_EQ(hw().host_transfers.size(), 2u);
  EXPECT_EQ(hw().host_aborts, 1u);
  const std::uint64_t waited = hw().host_transfers[1].start_ns - hw().host_transfers[0].start_ns;
  constexpr std::uint64_t kLongestFrameBytes = FRAME_WITH_STATE_BYTES + VORN_FRAME_OVERHEAD;  // the frame with its state
  EXPECT_GT(waited, 2 * kLongestFrameBytes * host::BYTE_NS) << "not before twice the longest frame's line time";
  EXPECT_LE(waited, 25 * host::NS_PER_MS);
}

TEST_F(HostLink, FirstFrameAfterResetGoesOutWithoutACompleteFlag) {
  start();
  host_sends(IDENTITY_REQUEST);
  pass();
  EXPECT_EQ(hw().host_transfers.size(), 1u);
  EXPECT_EQ(hw().host_transfers[0].start_ns / host::NS_PER_MS, hw().now_ns() / host::NS_PER_MS) << "no wait";
}

// --- reception never stops --------------------------------------------------

TEST_F(HostLink, OverrunEndsTheReceptionAndItResumesAtOnce) {
  start();
  host_sends({0x55, 0xAA});
  hw().host_overrun();
  host_sends({0x50, 0x00, 0x01, 0x00, 0x00, 0x00});
  EXPECT_EQ(hw().host_bytes_lost, 0u);
  pass();
  EXPECT_EQ(replies().size(), 1u);
}

TEST_F(HostLink, RefusedRearmIsRecoveredByTheNextPass) {
  start();
  hw().refuse_host_rearms = 1;
  host_sends({0x55});
  host_sends({0xAA});  // nothing armed: lost
  EXPECT_EQ(hw().host_bytes_lost, 1u);
  pass();
  host_sends(IDENTITY_REQUEST);
  EXPECT_EQ(hw().host_bytes_lost, 1u);
  pass(2);
  EXPECT_EQ(replies().size(), 1u) << "the lone 0x55, then the request";
}

TEST_F(HostLink, ByteDuringTheTransmitLockIsFollowedByTheNextOne) {
  // The re-arm of a byte that arrives while the loop starts a transfer is refused
  // (handle locked); Send_Data re-arms as soon as the start is done.
  start();
  hw().while_host_tx_locked = [this] { host_sends({0x55}); };
  host_sends(IDENTITY_REQUEST);
  pass();
  ASSERT_EQ(replies().size(), 1u);
  EXPECT_EQ(huart1.RxState, HAL_UART_STATE_BUSY_RX);
  host_sends({0xAA});
  EXPECT_EQ(hw().host_bytes_lost, 0u);
}

}  // namespace
}  // namespace apptest
