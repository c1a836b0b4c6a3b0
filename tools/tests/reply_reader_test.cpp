// The reply reader on awkward byte streams: a reply cut anywhere, a reply
// behind a long run of noise, and what it says about bytes that are no reply.
#include <gtest/gtest.h>

#include "fake_instrument.h"
#include "reply_reader.h"

namespace instrument {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Status = ReplyReader::Status;

const Bytes TIME_REPLY = testing::pack(CMD_GET_INTEGRATION_TIME, {0x00, 0x00, 0x00, 0x14});

TEST(ReplyReader, FindsAReplyCutAtAnyPoint) {
  for (std::size_t cut = 0; cut <= TIME_REPLY.size(); ++cut) {
    ReplyReader reader(CMD_GET_INTEGRATION_TIME, TIME_BYTES);
    const std::span<const std::uint8_t> all(TIME_REPLY);
    const Status first = reader.feed(all.first(cut));
    EXPECT_EQ(first, cut == TIME_REPLY.size() ? Status::Complete : Status::Incomplete) << cut;
    if (first == Status::Complete) continue;
    ASSERT_EQ(reader.feed(all.subspan(cut)), Status::Complete) << cut;
    EXPECT_EQ(reader.payload().back(), 0x14);
  }
}

TEST(ReplyReader, FindsTheReplyBehindMoreNoiseThanItKeeps) {
  ReplyReader reader(CMD_GET_INTEGRATION_TIME, TIME_BYTES);
  // Noise full of header pieces: 55 AA 53 with the wrong length, lone 55s.
  Bytes noise;
  for (int i = 0; i < 5000; ++i) noise.insert(noise.end(), {0x55, 0xAA, 0x53, 0x00, 0x07, 0x55});
  EXPECT_EQ(reader.feed(noise), Status::Incomplete);
  EXPECT_EQ(reader.feed(TIME_REPLY), Status::Complete);
  EXPECT_EQ(reader.bytes_seen(), noise.size() + TIME_REPLY.size());
}

TEST(ReplyReader, DescribesWhatCameInsteadOfTheReply) {
  const struct {
    Bytes bytes;
    const char* description;
    bool foreign;
  } cases[] = {
      {{}, "nothing", false},
      {{0x01, 0x02, 0x03}, "3 bytes without a frame header", false},
      {{0x55, 0xAA, 0x53, 0x00}, "4 bytes with no intact frame", false},
      {testing::pack(CMD_GET_DATA_TYPE, {0x01}),
       "a frame with command 0x62 and 1 payload byte (expected 0x53 with 4)", true},
  };
  for (const auto& c : cases) {
    ReplyReader reader(CMD_GET_INTEGRATION_TIME, TIME_BYTES);
    EXPECT_EQ(reader.feed(c.bytes), Status::Incomplete);
    EXPECT_EQ(reader.describe_other_bytes(), c.description);
    EXPECT_EQ(reader.saw_foreign_frame(), c.foreign);
  }
}

}  // namespace
}  // namespace instrument
