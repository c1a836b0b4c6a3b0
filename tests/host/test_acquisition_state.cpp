// The frame-with-state and firmware-version requests: the state block agrees with
// the values sent with it, the block counters follow the averaging, and both
// requests stay out of the way of the plain frame request.
#include <cstring>

#include "acquisition_state.h"
#include "app_fixture.h"
#include "project_version.h"

namespace apptest {
namespace {

std::uint32_t be32_at(const Bytes& bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 | std::uint32_t{bytes[at + 2]} << 8 |
         bytes[at + 3];
}

struct StateReply {
  std::uint8_t layout, data_type, mode, shutters, block_length, block_fill;
  std::uint32_t sequence, block_completed_at, integration_time_ms, frames_received;
  std::vector<std::uint16_t> values;
};

StateReply parse(const Reply& reply) {
  const auto& p = reply.payload;
  EXPECT_EQ(reply.command, CMD_REQUEST_FRAME_WITH_STATE);
  EXPECT_EQ(p.size(), FRAME_WITH_STATE_BYTES);
  EXPECT_EQ(p[6], 0) << "reserved";
  EXPECT_EQ(p[7], 0) << "reserved";
  return StateReply{p[0], p[1], p[2], p[3], p[4], p[5],
                    be32_at(p, 8), be32_at(p, 12), be32_at(p, 16), be32_at(p, 20),
                    values_of(Bytes(p.begin() + ACQUISITION_STATE_BYTES, p.end()))};
}

class AcquisitionState : public Board {
 protected:
  // Frame number n (counted from 1) is flat at value 10 * n.
  void sensor_delivers(int frames) {
    for (int i = 0; i < frames; ++i) {
      ++delivered;
      sensor_sends_frame(flat_sensor_frame(static_cast<std::uint16_t>(10 * delivered)));
      pass();
    }
  }

  std::vector<Reply> pass_with(std::uint8_t command) {
    let_transmission_finish();
    hw().host_transfers.clear();
    host_sends(command, {0x00});
    pass();
    let_transmission_finish();
    return replies();
  }

  StateReply frame_with_state() {
    auto sent = pass_with(CMD_REQUEST_FRAME_WITH_STATE);
    if (sent.size() != 1) {
      ADD_FAILURE() << sent.size() << " frames sent";
      return {};
    }
    return parse(sent[0]);
  }

  std::vector<std::uint16_t> plain_frame() {
    auto sent = pass_with(CMD_REQUEST_FRAME);
    return sent.size() == 1 ? values_of(sent[0].payload) : std::vector<std::uint16_t>{};
  }

  int delivered = 0;
};

// Block length 3, frames 1 to 5 (flat at 10, 20, ... 50): where each type's values
// come from, how full the block is, and when it last completed. Frame 4 only
// restarts the block count, so the buffer (and its fill) still hold frames 1 to 3.
TEST_F(AcquisitionState, SequenceAndBlockCountersFollowTheFramesTheValuesHold) {
  struct Case {
    int frames;  // delivered so far
    std::uint8_t type;
    std::uint32_t sequence;
    std::uint8_t fill;
    std::uint32_t completed_at;
    std::uint16_t value;
  };
  const Case cases[] = {
      {0, DATA_TYPE_RAW, 0, 0, 0, 0},          {0, DATA_TYPE_AVERAGE, 0, 0, 0, 0},
      {1, DATA_TYPE_RAW, 1, 1, 0, 10},         {1, DATA_TYPE_AVERAGE, 1, 1, 0, 10},
      {2, DATA_TYPE_AVERAGE, 2, 2, 0, 15},     {3, DATA_TYPE_AVERAGE, 3, 3, 3, 20},
      {3, DATA_TYPE_MOVING_AVERAGE, 3, 3, 3, 6}, {4, DATA_TYPE_AVERAGE, 3, 3, 3, 20},
      {4, DATA_TYPE_RAW_SMOOTHED, 4, 3, 3, 40}, {4, DATA_TYPE_AVERAGE_SMOOTHED, 3, 3, 3, 20},
      {5, DATA_TYPE_AVERAGE, 5, 1, 3, 50},     {5, DATA_TYPE_RAW, 5, 1, 3, 50},
  };
  start();
  host_sends(CMD_SET_DATA_TYPE, {DATA_TYPE_RAW, 0, 0, 0, 3});
  pass();
  for (const auto& c : cases) {
    sensor_delivers(c.frames - delivered);
    Send_Data_Type = c.type;
    const auto plain = plain_frame();
    const auto got = frame_with_state();
    const auto where = ::testing::Message() << c.frames << " frames, type " << int{c.type};
    EXPECT_EQ(got.layout, 1) << where;
    EXPECT_EQ(got.data_type, c.type) << where;
    EXPECT_EQ(got.sequence, c.sequence) << where;
    EXPECT_EQ(got.block_length, 3) << where;
    EXPECT_EQ(got.block_fill, c.fill) << where;
    EXPECT_EQ(got.block_completed_at, c.completed_at) << where;
    EXPECT_EQ(got.frames_received, static_cast<std::uint32_t>(c.frames)) << where;
    ASSERT_EQ(got.values.size(), PIXEL_COUNT) << where;
    EXPECT_EQ(got.values[100], c.value) << where;
    EXPECT_EQ(got.values, plain) << where << ": the values are what a plain request sends";
  }
}

TEST_F(AcquisitionState, ModeTimeAndShuttersAreThoseOfTheMoment) {
  start();
  sensor_delivers(1);
  auto got = frame_with_state();
  EXPECT_EQ(got.mode, STATE_MODE_MEASURING);
  EXPECT_EQ(got.shutters, 0) << "both closed after power-up";
  EXPECT_EQ(got.integration_time_ms, 20u);

  host_sends(CMD_SHUTTER_OPEN, {2});
  pass();
  host_sends(CMD_SET_INTEGRATION_TIME, {0x00, 0x01, 0x02, 0x03});
  pass();
  got = frame_with_state();
  EXPECT_EQ(got.shutters, STATE_SHUTTER_2_OPEN);
  EXPECT_EQ(got.integration_time_ms, 0x00010203u);

  host_sends(CMD_SHUTTER_OPEN, {1});
  pass();
  host_sends(CMD_SHUTTER_CLOSE, {2});
  pass();
  EXPECT_EQ(frame_with_state().shutters, STATE_SHUTTER_1_OPEN);
}

// The frames-received count is the interrupt's, read at the copy: it runs ahead of
// the sequence when frames arrived that the values do not hold.
TEST_F(AcquisitionState, FramesReceivedCountsFramesTheValuesDoNotHold) {
  start();
  host_sends(CMD_SET_DATA_TYPE, {DATA_TYPE_AVERAGE, 0, 0, 0, 0});  // block length 0: the average is frozen
  pass();
  sensor_delivers(4);
  const auto got = frame_with_state();
  EXPECT_EQ(got.sequence, 0u);
  EXPECT_EQ(got.block_fill, 0);
  EXPECT_EQ(got.frames_received, 4u);
}

TEST_F(AcquisitionState, PlainAndStateRequestsAreIndependentOneFramePerPass) {
  start();
  sensor_delivers(1);
  host_sends(CMD_REQUEST_FRAME_WITH_STATE, {0x00});
  pass();  // the state request is served
  let_transmission_finish();
  ASSERT_EQ(replies().size(), 1u);

  host_sends(CMD_REQUEST_FRAME_WITH_STATE, {0x00});
  pass();
  let_transmission_finish();
  replies();
  // Both pending at once: the plain one in this pass, the state one in the next.
  Send_Data_Type = static_cast<std::uint8_t>(Send_Data_Type | SEND_REQUEST_BIT);
  host_sends(CMD_REQUEST_FRAME_WITH_STATE, {0x00});
  pass();
  let_transmission_finish();
  auto sent = replies();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].command, CMD_REQUEST_FRAME);
  pass();
  let_transmission_finish();
  sent = replies();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].command, CMD_REQUEST_FRAME_WITH_STATE);

  // A set-data-type without the request bit cancels a plain request, not this one.
  host_sends(CMD_REQUEST_FRAME_WITH_STATE, {0x00});
  mode = MODE_EXPOSURE_ADJUST;  // held back while adjusting, like a plain request
  pass();
  host_sends(CMD_SET_DATA_TYPE, {DATA_TYPE_RAW, 0, 0, 0, 1});
  pass();
  replies();
  mode = MODE_MEASURE;
  pass();
  let_transmission_finish();
  sent = replies();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].command, CMD_REQUEST_FRAME_WITH_STATE);
}

TEST_F(AcquisitionState, UnknownDataTypeConsumesTheRequestSilently) {
  start();
  Send_Data_Type = 7;
  EXPECT_TRUE(pass_with(CMD_REQUEST_FRAME_WITH_STATE).empty());
  Send_Data_Type = DATA_TYPE_RAW;
  pass();
  EXPECT_TRUE(replies().empty()) << "the request was consumed, not kept";
}

TEST_F(AcquisitionState, FirmwareVersionIsTheProjectVersionAndBuild) {
  start();
  const auto sent = pass_with(CMD_GET_FIRMWARE_VERSION);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].command, CMD_GET_FIRMWARE_VERSION);
  const std::string text(sent[0].payload.begin(), sent[0].payload.end());
  const std::string expected = std::string("version=") + PROJECT_VERSION_TEXT + ";build=" + PROJECT_BUILD_TEXT;
  EXPECT_EQ(text, expected.substr(0, 64));
  EXPECT_GE(text.size(), 1u);
  EXPECT_LE(text.size(), 64u);
  for (const char c : text) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << "not printable: " << int{c};
}

// A firmware's request bytes and the head of its reply, as a host on the wire sees them.
TEST_F(AcquisitionState, WireBytesOfTheFrameWithStateExchange) {
  start();
  sensor_delivers(2);
  let_transmission_finish();
  hw().host_transfers.clear();
  host_sends(Bytes{0x55, 0xAA, 0x64, 0x00, 0x01, 0x00, 0x00, 0x00});
  pass();
  hw().finish_host_transfer();
  ASSERT_EQ(hw().host_transfers.size(), 1u);
  const auto& bytes = hw().host_transfers[0].bytes;
  ASSERT_EQ(bytes.size(), 1054u + 7u);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 17),
            (Bytes{0x55, 0xAA, 0x64, 0x04, 0x1E, 0x01, 0x00, 0x01, 0x00, 0x01, 0x01, 0x00, 0x00, 0, 0, 0, 2}));
}

}  // namespace
}  // namespace apptest
