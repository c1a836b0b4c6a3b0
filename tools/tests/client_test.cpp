// The client against the scripted instrument: each call's request and reply,
// the retry on silence and on damaged replies, and what the errors say.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "fake_instrument.h"
#include "instrument_client.h"

namespace instrument {
namespace {

using testing::FakeInstrument;
using testing::Reply;
using testing::Request;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

constexpr RetryPolicy PROMPT{500ms, 2};  // waits this long only where a test expects no reply

Client connect(FakeInstrument& fake, RetryPolicy policy = PROMPT) {
  auto client = Client::open(fake.link(), policy);
  if (!client) throw std::runtime_error(client.error().message);
  return std::move(client).value();
}

class ClientOverTransport : public ::testing::TestWithParam<FakeInstrument::Transport> {};

// Every call once, through the pty and through TCP: the request bytes on the
// wire and the value decoded from the reply.
TEST_P(ClientOverTransport, EveryCallSendsItsRequestAndDecodesItsReply) {
  FakeInstrument fake(GetParam());
  auto client = connect(fake);

  auto id = client.identity();
  ASSERT_TRUE(id) << id.error().message;
  EXPECT_EQ(id.value(), "QZ7-1699");
  ASSERT_TRUE(client.set_integration_time_ms(20));
  auto time = client.integration_time_ms();
  ASSERT_TRUE(time);
  EXPECT_EQ(time.value(), 20u);
  auto temperature = client.temperature_c();
  ASSERT_TRUE(temperature);
  EXPECT_EQ(temperature.value(), 23.5f);
  ASSERT_TRUE(client.open_shutter(Shutter::One));
  ASSERT_TRUE(client.close_shutter(Shutter::Two));
  ASSERT_TRUE(client.set_data_type(DataType::Average, 8));
  auto type = client.data_type();
  ASSERT_TRUE(type);
  EXPECT_EQ(type.value(), DataType::Average);
  auto frame = client.request_frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame.value().values[0], testing::FakeModel::frame_value(0, 0));
  EXPECT_EQ(frame.value().values[514], testing::FakeModel::frame_value(0, 514));
  ASSERT_TRUE(client.start_exposure_adjust());

  const std::vector<Bytes> expected = {
      {0x55, 0xAA, 0x50, 0x00, 0x01, 0x00, 0x00, 0x00},
      {0x55, 0xAA, 0x51, 0x00, 0x04, 0x00, 0x00, 0x00, 0x14, 0x56, 0xA5},
      {0x55, 0xAA, 0x53, 0x00, 0x01, 0x00, 0x00, 0x00},
      {0x55, 0xAA, 0x54, 0x00, 0x01, 0x00, 0x00, 0x00},
      {0x55, 0xAA, 0x55, 0x00, 0x01, 0x01, 0x11, 0x89},
      {0x55, 0xAA, 0x56, 0x00, 0x01, 0x02, 0x23, 0x12},
      {0x55, 0xAA, 0x60, 0x00, 0x05, 0x01, 0x00, 0x00, 0x00, 0x08, 0x87, 0x0C},
      {0x55, 0xAA, 0x62, 0x00, 0x01, 0x00, 0x00, 0x00},
      {0x55, 0xAA, 0x61, 0x00, 0x01, 0x00, 0x00, 0x00},
      {0x55, 0xAA, 0x52, 0x00, 0x01, 0x00, 0x00, 0x00},
  };
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(requests[i].frame, expected[i]) << "request " << i;
  EXPECT_EQ(fake.model().shutter_open[1], 1);
  EXPECT_EQ(client.last_call().attempts, std::vector{AttemptOutcome::Reply});
}

INSTANTIATE_TEST_SUITE_P(PtyAndTcp, ClientOverTransport,
                         ::testing::Values(FakeInstrument::Transport::Pty, FakeInstrument::Transport::Tcp),
                         [](const auto& info) { return info.param == FakeInstrument::Transport::Pty ? "Pty" : "Tcp"; });

TEST(ClientRetry, SilenceOnEveryAttemptIsNoReplyAfterTheLastRetry) {
  FakeInstrument fake(FakeInstrument::Transport::Pty);
  fake.set_responder([](const Request&) { return Reply{}; });
  auto client = connect(fake, RetryPolicy{30ms, 2});

  auto id = client.identity();
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().kind, ErrorKind::NoReply);
  EXPECT_EQ(id.error().message, "no reply to get-identity after 3 attempts (30 ms each)");
  EXPECT_EQ(client.last_call().attempts.size(), 3u);
  EXPECT_EQ(fake.requests_when(3).size(), 3u);
}

// How the first reply is damaged, what the client makes of that attempt, and
// what the call reports when every reply is damaged that way.
struct Damage {
  const char* name;
  std::function<Reply(Bytes)> apply;
  AttemptOutcome outcome;
  ErrorKind kind_if_always;
};

Bytes flip(Bytes bytes, std::size_t at) {
  bytes[at] ^= 0x01;
  return bytes;
}

const Damage DAMAGES[] = {
    {"crc", [](Bytes b) { return Reply{flip(b, b.size() - 1)}; }, AttemptOutcome::Garbled, ErrorKind::CorruptReply},
    {"payload", [](Bytes b) { return Reply{flip(b, 6)}; }, AttemptOutcome::Garbled, ErrorKind::CorruptReply},
    {"header", [](Bytes b) { return Reply{flip(b, 1)}; }, AttemptOutcome::Garbled, ErrorKind::CorruptReply},
    {"truncated", [](Bytes b) { return Reply{Bytes(b.begin(), b.end() - 3)}; }, AttemptOutcome::Garbled,
     ErrorKind::CorruptReply},
    // The decoder's EE EE bypass must not let a reply through unchecked.
    {"crc-bypass",
     [](Bytes b) {
       b[b.size() - 2] = 0xEE;
       b[b.size() - 1] = 0xEE;
       return Reply{b};
     },
     AttemptOutcome::Garbled, ErrorKind::CorruptReply},
    {"other-command", [](Bytes) { return Reply{testing::pack(CMD_GET_DATA_TYPE, {0x01})}; }, AttemptOutcome::Foreign,
     ErrorKind::UnexpectedReply},
    {"short-payload", [](Bytes) { return Reply{testing::pack(CMD_SET_INTEGRATION_TIME, {0, 0, 20})}; },
     AttemptOutcome::Foreign, ErrorKind::UnexpectedReply},
    {"wrong-echo", [](Bytes) { return Reply{testing::pack(CMD_SET_INTEGRATION_TIME, {0, 0, 0, 21})}; },
     AttemptOutcome::EchoDiffers, ErrorKind::UnexpectedReply},
};

void PrintTo(const Damage& damage, std::ostream* out) { *out << damage.name; }

class ClientDamagedReply : public ::testing::TestWithParam<Damage> {};

TEST_P(ClientDamagedReply, IsRetriedAndTheIntactReplyAccepted) {
  FakeInstrument fake(FakeInstrument::Transport::Pty);
  int replies = 0;
  fake.set_responder([&](const Request& request) {
    auto reply = fake.model().respond(request);
    return replies++ == 0 ? GetParam().apply(reply.bytes) : reply;
  });
  auto client = connect(fake);

  auto set = client.set_integration_time_ms(20);
  ASSERT_TRUE(set) << set.error().message;
  EXPECT_EQ(client.last_call().attempts, (std::vector{GetParam().outcome, AttemptOutcome::Reply}));
}

TEST_P(ClientDamagedReply, OnEveryAttemptIsReportedAsSuch) {
  FakeInstrument fake(FakeInstrument::Transport::Pty);
  fake.set_responder([&](const Request& request) { return GetParam().apply(fake.model().respond(request).bytes); });
  auto client = connect(fake, RetryPolicy{300ms, 1});

  auto set = client.set_integration_time_ms(20);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().kind, GetParam().kind_if_always) << set.error().message;
  EXPECT_EQ(client.last_call().attempts, (std::vector{GetParam().outcome, GetParam().outcome}));
}

INSTANTIATE_TEST_SUITE_P(Kinds, ClientDamagedReply, ::testing::ValuesIn(DAMAGES),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           std::erase(name, '-');
                           return name;
                         });

TEST(ClientReply, IsFoundBehindNoiseAndWhenItArrivesByteByByte) {
  FakeInstrument fake(FakeInstrument::Transport::Pty);
  fake.set_responder([&](const Request& request) {
    auto frame = fake.model().respond(request).bytes;
    // A stray 55, a false header with another command, then the reply slowly.
    Bytes bytes = {0x00, 0x55, 0x55, 0xAA, 0x61, 0xFF, 0xFF, 0x13};
    bytes.insert(bytes.end(), frame.begin(), frame.end());
    return Reply{bytes, 1};
  });
  auto client = connect(fake, RetryPolicy{500ms, 0});

  auto id = client.identity();
  ASSERT_TRUE(id) << id.error().message;
  EXPECT_EQ(id.value(), "QZ7-1699");
}

// Whatever a peer sends, a call ends by its deadline: each attempt's timeout,
// summed over the retries.
TEST(ClientDeadlines, NoPeerKeepsACallPastItsDeadline) {
  constexpr RetryPolicy kPolicy{300ms, 2};
  for (const auto& peer : testing::hostile_peers()) {
    SCOPED_TRACE(peer.name);
    FakeInstrument fake(peer.transport);
    auto client = connect(fake, kPolicy);
    fake.stream(peer.chunk, peer.bytes_per_second);
    const std::vector<std::pair<const char*, std::function<bool()>>> calls = {
        {"identity", [&] { return bool(client.identity()); }},
        {"set-time", [&] { return bool(client.set_integration_time_ms(30)); }},
        {"frame with state", [&] { return bool(client.request_frame_with_state()); }},
    };
    for (const auto& [name, call] : calls) {
      const auto started = std::chrono::steady_clock::now();
      EXPECT_FALSE(call()) << name;
      // A generous margin for a loaded machine.
      EXPECT_LT(std::chrono::steady_clock::now() - started, kPolicy.call_deadline() + 2s) << name;
    }
  }
}

TEST(ClientArguments, OutOfRangeValuesAreRefusedBeforeAnythingIsSent) {
  FakeInstrument fake(FakeInstrument::Transport::Pty);
  auto client = connect(fake);

  // ms x 1000 must fit the sensor module's 32-bit microsecond field.
  for (std::uint32_t time : {0u, MAX_INTEGRATION_TIME_MS + 1}) {
    auto set = client.set_integration_time_ms(time);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().kind, ErrorKind::InvalidArgument);
  }
  EXPECT_EQ(client.set_data_type(static_cast<DataType>(5), 1).error().kind, ErrorKind::InvalidArgument);
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_TRUE(client.set_integration_time_ms(MAX_INTEGRATION_TIME_MS));
}

// The acquisition-state extension: a reply built by hand, with a distinct
// value in every byte of every field, so a field read from the wrong offset
// or in the wrong byte order shows.
TEST(ClientExtension, FrameWithStateDecodesEveryFieldOfTheStateBlock) {
  FakeInstrument fake(FakeInstrument::Transport::Pty);
  Bytes payload = {1, 3, 1, 0x02, 8, 5, 0, 0,
                   0x01, 0x02, 0x03, 0x04,   // sequence
                   0x00, 0x01, 0x02, 0xFF,   // block completed at
                   0x00, 0x00, 0x01, 0x2C,   // 300 ms
                   0x01, 0x02, 0x03, 0x07};  // frames received
  for (std::size_t pixel = 0; pixel < PIXEL_COUNT; ++pixel) {
    payload.push_back(static_cast<std::uint8_t>(pixel));
    payload.push_back(static_cast<std::uint8_t>(pixel >> 8));
  }
  fake.set_responder([&](const Request& request) {
    return request.command == CMD_REQUEST_FRAME_WITH_STATE ? Reply{testing::pack(request.command, payload)} : Reply{};
  });
  auto client = connect(fake);

  auto got = client.request_frame_with_state();
  ASSERT_TRUE(got) << got.error().message;
  const auto& state = got.value().state;
  EXPECT_EQ(state.layout, 1);
  EXPECT_EQ(state.data_type, DATA_TYPE_AVERAGE_SMOOTHED);
  EXPECT_EQ(state.mode, MODE_MEASURING);
  EXPECT_EQ(state.shutters, SHUTTER_2_OPEN);
  EXPECT_EQ(state.block_length, 8);
  EXPECT_EQ(state.block_fill, 5);
  EXPECT_FALSE(is_whole_block(state));
  EXPECT_EQ(state.sequence, 0x01020304u);
  EXPECT_EQ(state.block_completed_at, 0x000102FFu);
  EXPECT_EQ(state.integration_time_ms, 300u);
  EXPECT_EQ(state.frames_received, 0x01020307u);
  EXPECT_EQ(got.value().frame.values[0], 0);
  EXPECT_EQ(got.value().frame.values[300], 300);
  EXPECT_EQ(got.value().frame.values[514], 514);
  EXPECT_EQ(fake.requests().at(0).frame, (Bytes{0x55, 0xAA, 0x64, 0x00, 0x01, 0x00, 0x00, 0x00}));
}

TEST(ClientExtension, AStateLayoutItDoesNotKnowIsAnUnexpectedReply) {
  FakeInstrument fake(FakeInstrument::Transport::Pty);
  fake.model().state_layout = 2;
  auto client = connect(fake);

  auto got = client.request_frame_with_state();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ErrorKind::UnexpectedReply);
  EXPECT_NE(got.error().message.find("layout 2"), std::string::npos) << got.error().message;
}

TEST(ClientExtension, WholeBlocksAreFullBlockAveragesOnly) {
  struct Case {
    std::uint8_t type, length, fill;
    std::uint32_t completed_at;  // the newest frame is 9
    bool whole;
  };
  for (const auto& c : {Case{DATA_TYPE_AVERAGE, 4, 4, 9, true}, Case{DATA_TYPE_AVERAGE_SMOOTHED, 1, 1, 9, true},
                        Case{DATA_TYPE_AVERAGE, 4, 3, 9, false}, Case{DATA_TYPE_AVERAGE, 0, 0, 9, false},
                        // two frames of a block begun at length 4, then the length set to 2
                        Case{DATA_TYPE_AVERAGE, 2, 2, 5, false},
                        Case{DATA_TYPE_RAW, 1, 1, 9, false}, Case{DATA_TYPE_MOVING_AVERAGE, 4, 4, 9, false}}) {
    AcquisitionState state{};
    state.data_type = c.type;
    state.block_length = c.length;
    state.block_fill = c.fill;
    state.sequence = 9;
    state.block_completed_at = c.completed_at;
    EXPECT_EQ(is_whole_block(state), c.whole) << int{c.type} << " " << int{c.length} << "/" << int{c.fill};
  }
}

// The version reply's length varies; bytes that are not printable are shown
// escaped rather than passed to a terminal or a file header.
TEST(ClientExtension, FirmwareVersionIsTheTextOfAnyLengthUpToItsLimit) {
  FakeInstrument fake(FakeInstrument::Transport::Pty);
  auto client = connect(fake);
  for (const std::string& text : {std::string("v"), std::string(64, 'x'), std::string("version=1.0;build=abc")}) {
    fake.model().version = text;
    auto version = client.firmware_version();
    ASSERT_TRUE(version) << version.error().message;
    EXPECT_EQ(version.value(), text);
  }
  fake.model().version = std::string("version=1\n\x01", 11);
  EXPECT_EQ(client.firmware_version().value(), "version=1\\x0A\\x01");
  fake.model().version = std::string(65, 'x');
  EXPECT_FALSE(client.firmware_version());
}

TEST(ClientExtension, AFirmwareWithoutItGivesNoReply) {
  FakeInstrument fake(FakeInstrument::Transport::Pty);
  fake.model().has_extension = false;
  auto client = connect(fake, RetryPolicy{30ms, 1});

  EXPECT_EQ(client.firmware_version().error().kind, ErrorKind::NoReply);
  EXPECT_EQ(client.request_frame_with_state().error().kind, ErrorKind::NoReply);
  EXPECT_TRUE(client.request_frame());
}

// Pipelined frame requests: the replies in the order asked, however they
// arrive; four requests in a row that the instrument never answers cost one
// timeout, after which the owed requests are asked anew; another call first
// waits out the replies still owed, so it meets a quiet line.
TEST(ClientPipeline, RepliesInOrderLostRequestsAskedAnewOtherCallsAfterTheOwedReplies) {
  for (const auto transport : {FakeInstrument::Transport::Pty, FakeInstrument::Transport::Tcp}) {
    SCOPED_TRACE(transport == FakeInstrument::Transport::Pty ? "pty" : "tcp");
    int asked = 0;
    FakeInstrument fake(transport);
    fake.set_responder([&](const Request& request) {
      if (request.command == CMD_REQUEST_FRAME_WITH_STATE && ++asked >= 6 && asked <= 9) return Reply{};
      return fake.model().respond(request);
    });
    auto client = connect(fake, RetryPolicy{200ms, 1});
    std::vector<std::uint32_t> sequences;
    std::vector<std::size_t> attempts;
    for (int i = 0; i < 8; ++i) {
      auto got = client.pipelined_frame_with_state(4);
      ASSERT_TRUE(got) << got.error().message;
      sequences.push_back(got.value().state.sequence);
      EXPECT_EQ(got.value().frame.values[7], testing::FakeModel::frame_value(static_cast<int>(i), 7));
      attempts.push_back(client.last_call().attempts.size());
    }
    // The fake's frame n (from 0) has sequence n + 1, one frame per reply.
    EXPECT_EQ(sequences, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(attempts, (std::vector<std::size_t>{1, 1, 1, 1, 1, 2, 1, 1})) << "the sixth met the silence";
    EXPECT_EQ(client.identity().value(), "QZ7-1699");
    EXPECT_EQ(asked, 8 + 4 + 3) << "four lost, three still owed when the identity was asked";
  }
}

TEST(ClientExtension, HealthCountersAreReadByTheirPlaceAndANewerFirmwaresExtrasKept) {
  FakeInstrument fake(FakeInstrument::Transport::Pty);
  auto client = connect(fake);
  auto health = client.health_counters();
  ASSERT_TRUE(health) << health.error().message;
  EXPECT_EQ(health.value().values, fake.model().health);
  EXPECT_EQ(health.value()[HealthReportField::kUptimeMs], 123456u);
  EXPECT_EQ(health.value()[HealthReportField::kHostBytesGivenUpQuiet], 25u);
  EXPECT_EQ(health.value()[HealthReportField::kExposureSteps], 7u);

  fake.model().health.push_back(0xFFFFFFFF);  // a counter this library does not name
  health = client.health_counters();
  ASSERT_TRUE(health);
  EXPECT_EQ(health.value().values.size(), HEALTH_REPORT_COUNTERS + 1);
  fake.model().health.resize(3);  // an older firmware of the same layout sends fewer
  health = client.health_counters();
  ASSERT_TRUE(health);
  EXPECT_EQ(health.value()[HealthReportField::kExposureSteps], 0u);

  fake.model().health_layout = 2;
  EXPECT_EQ(client.health_counters().error().kind, ErrorKind::UnexpectedReply);
}

TEST(ClientExtension, AFirmwareWithTheOtherExtensionsButNotTheHealthCountersGivesNoReply) {
  FakeInstrument fake(FakeInstrument::Transport::Pty);
  fake.model().has_health = false;
  auto client = connect(fake, RetryPolicy{30ms, 1});
  EXPECT_EQ(client.health_counters().error().kind, ErrorKind::NoReply);
  EXPECT_TRUE(client.firmware_version());
}

// The frame request is repeated once a poll while the instrument adjusts; the
// first frame served ends the wait, and only then is the time read. The fake
// serves that one frame alone: how many requests went out before its reply was
// read depends on the machine's load, but no later one can end the wait.
TEST(ClientAutoExpose, WaitsUntilAFrameIsServedAgainThenReadsTheTime) {
  FakeInstrument fake(FakeInstrument::Transport::Pty);
  fake.model().adjustment_requests = 4;
  fake.model().adjusted_time_ms = 37;
  fake.set_responder([&fake](const Request& request) {
    if (request.command == CMD_REQUEST_FRAME && fake.model().frames_sent > 0) return Reply{};
    return fake.model().respond(request);
  });
  auto client = connect(fake);

  constexpr auto kPoll = 20ms;
  const auto started = std::chrono::steady_clock::now();
  auto reached = client.auto_expose(5s, kPoll);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(reached) << reached.error().message;
  EXPECT_EQ(reached.value(), 37u);
  EXPECT_EQ(fake.model().frames_sent, 1);
  const auto requests = fake.requests();
  ASSERT_GE(requests.size(), 1u + 5u + 1u);  // start, four unanswered and one served frame request, get-time
  EXPECT_EQ(requests.front().command, CMD_START_EXPOSURE_ADJUST);
  EXPECT_EQ(requests.back().command, CMD_GET_INTEGRATION_TIME);
  const auto frame_requests = static_cast<long>(std::count_if(
      requests.begin(), requests.end(), [](const Request& r) { return r.command == CMD_REQUEST_FRAME; }));
  EXPECT_EQ(frame_requests, static_cast<long>(requests.size()) - 2);
  EXPECT_LE(frame_requests, took / kPoll + 1) << "one request a poll";
}

// A frame that takes longer to arrive than the poll period must not be
// thrown away half-read when the request is repeated.
TEST(ClientAutoExpose, AFrameSlowerThanThePollPeriodStillEndsTheWait) {
  FakeInstrument fake(FakeInstrument::Transport::Pty);
  fake.model().adjustment_requests = 0;
  int frame_requests = 0;
  fake.set_responder([&](const Request& request) {
    if (request.command != CMD_REQUEST_FRAME) return fake.model().respond(request);
    // The first is answered in two pieces 60 ms apart; the repeats that come
    // meanwhile are not answered, so only the slow frame can end the wait.
    if (frame_requests++ > 0) return Reply{};
    auto reply = fake.model().respond(request);
    reply.pause_ms = 60;
    reply.piece_bytes = 600;
    return reply;
  });
  auto client = connect(fake);

  auto reached = client.auto_expose(1s, 20ms);
  ASSERT_TRUE(reached) << reached.error().message;
  EXPECT_EQ(reached.value(), 20u);
}

TEST(ClientAutoExpose, ReportsAnAdjustmentThatDoesNotEnd) {
  FakeInstrument fake(FakeInstrument::Transport::Pty);
  fake.model().adjustment_requests = -1;
  auto client = connect(fake);

  auto reached = client.auto_expose(150ms, 20ms);
  ASSERT_FALSE(reached);
  EXPECT_EQ(reached.error().kind, ErrorKind::NoResult);
}

TEST(ClientTemperature, NoValidReadingComesBackAsNaN) {
  FakeInstrument fake(FakeInstrument::Transport::Pty);
  fake.model().temperature_c = std::numeric_limits<float>::quiet_NaN();
  auto client = connect(fake);

  auto reading = client.temperature_c();
  ASSERT_TRUE(reading);
  EXPECT_TRUE(std::isnan(reading.value()));
}

TEST(Link, FailuresToOpenOrKeepTheLinkAreLinkFailures) {
  EXPECT_EQ(Link::open("/dev/no-such-port").error().kind, ErrorKind::LinkFailure);
  EXPECT_EQ(Link::open("/dev/null").error().kind, ErrorKind::LinkFailure);  // not a serial port
  EXPECT_EQ(Link::open("tcp://127.0.0.1").error().kind, ErrorKind::InvalidArgument);
  EXPECT_EQ(Link::open("").error().kind, ErrorKind::InvalidArgument);

  std::string closed_port;
  {
    FakeInstrument gone(FakeInstrument::Transport::Tcp);
    closed_port = gone.link();
  }
  EXPECT_EQ(Link::open(closed_port).error().kind, ErrorKind::LinkFailure);

  FakeInstrument fake(FakeInstrument::Transport::Tcp);
  auto client = connect(fake);
  ASSERT_TRUE(client.identity());
  fake.drop_connection();
  auto after = client.identity();
  for (int i = 0; i < 20 && after; ++i) after = client.identity();  // the close takes a moment to be seen
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind, ErrorKind::LinkFailure);
}

TEST(Link, ASerialPortIsUsedByOneProgramAtATime) {
  FakeInstrument fake(FakeInstrument::Transport::Pty);
  auto first = Link::open(fake.link());
  ASSERT_TRUE(first);
  auto second = Link::open(fake.link());
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message.find("in use"), std::string::npos);
}

}  // namespace
}  // namespace instrument
