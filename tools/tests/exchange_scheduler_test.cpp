// The link server's request framing and exchange scheduling, without sockets:
// programs are ids with queues, the instrument is the scripted model, and the
// clock is the test's own.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "VORN_Method.h"
#include "exchange_plan.h"
#include "exchange_scheduler.h"
#include "fake_instrument.h"
#include "request_framer.h"

namespace instrument::serve {
namespace {

using namespace std::chrono_literals;
using testing::pack;
using Bytes = std::vector<std::uint8_t>;

// Builds a request in both of its forms: the bytes for the wire and the decoded command and
// payload. The payload is moved only after pack() has used it. The default is one zero byte,
// because a request with an empty payload is one the framer drops.
RequestFrame request(std::uint8_t command, Bytes payload = {0x00}) {
  RequestFrame frame;
  frame.bytes = pack(command, payload);
  frame.command = command;
  frame.payload = std::move(payload);
  return frame;
}

// Joins the parts into one buffer, so that a test can hand over several frames, or noise and
// frames, in a single feed.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// ---------------------------------------------------------------------------
// Request framing
// ---------------------------------------------------------------------------
struct FramingCase {
  const char* name;
  std::vector<Bytes> pieces;                     // fed one after the other
  // May be shorter than pieces: a piece without an entry here is fed with no pause before it.
  std::vector<Clock::duration> pause_before;     // before each piece (default none)
  std::vector<std::uint8_t> commands_expected;   // the requests that come out, in order
};

// Runs one case through a framer of its own and returns the commands that came out. Time is
// simulated: now moves only by the listed pauses, so a 200 ms pause costs the test nothing.
std::vector<std::uint8_t> frame_commands(const FramingCase& c) {
  RequestFramer framer;
  auto now = Clock::now();
  std::vector<std::uint8_t> commands;
  for (std::size_t i = 0; i < c.pieces.size(); ++i) {
    if (i < c.pause_before.size()) now += c.pause_before[i];
    framer.feed(c.pieces[i], now);
    // Drained after each piece, until nothing is left, because one feed can complete several
    // requests, as the pipelined case does.
    while (auto found = framer.next()) {
      commands.push_back(found->command);
      EXPECT_GT(found->payload.size(), 0u);
    }
  }
  return commands;
}

TEST(RequestFramer, HandsOnOnlyFramesTheInstrumentWouldActOn) {
  const Bytes identity = pack(CMD_GET_IDENTITY, {0});
  const Bytes time = pack(CMD_GET_INTEGRATION_TIME, {0});
  Bytes bad_crc = identity;
  bad_crc.back() ^= 0x01;
  Bytes bypass = identity;
  // Both CRC bytes are replaced by the bypass value. A request may carry it, while the client's
  // own tests expect a reply with EE EE to count as garbled.
  bypass[bypass.size() - 2] = bypass[bypass.size() - 1] = VORN_CRC_BYPASS;
  const Bytes empty_payload = pack(CMD_GET_IDENTITY, {});
  const Bytes oversized_header = {0x55, 0xAA, 0x50, 0x01, 0x2C};  // declares 300 payload bytes
  // A complete five-byte header that declares one payload byte. With another request right behind
  // it, that request's 55 is taken as the payload and its AA 53 as the CRC. The check fails, and
  // the search must resume inside those bytes or the second request is lost.
  const Bytes cut_short = Bytes(identity.begin(), identity.begin() + 5);
  // Holds a 55 with no AA after it and an AA with no 55 before it, and ends in 55. The frame
  // behind it therefore starts 55 55 AA, and the second 55 must still be taken as a possible
  // start.
  const Bytes noise = {0x00, 0x55, 0x13, 0xAA, 0xFF, 0x55};

  const std::vector<FramingCase> cases = {
      {"whole frame", {identity}, {}, {CMD_GET_IDENTITY}},
      {"noise before and after", {concat({noise, identity, noise})}, {}, {CMD_GET_IDENTITY}},
      {"one byte at a time", {Bytes(identity.begin(), identity.begin() + 3), Bytes(identity.begin() + 3, identity.end())},
       {}, {CMD_GET_IDENTITY}},
      {"bad CRC dropped, next one taken", {concat({bad_crc, time})}, {}, {CMD_GET_INTEGRATION_TIME}},
      {"EE EE bypass accepted", {bypass}, {}, {CMD_GET_IDENTITY}},
      {"empty payload dropped", {concat({empty_payload, time})}, {}, {CMD_GET_INTEGRATION_TIME}},
      // Given up at once: the request behind it does not wait for 300 bytes.
      {"oversized header", {concat({oversized_header, time})}, {}, {CMD_GET_INTEGRATION_TIME}},
      // The head of a frame whose rest never came, then a request after a pause.
      {"stale piece, then a request", {cut_short, time}, {0ms, 200ms}, {CMD_GET_INTEGRATION_TIME}},
      // A frame cut short inside another one is found in its bytes.
      {"cut short, request right behind", {concat({cut_short, time})}, {}, {CMD_GET_INTEGRATION_TIME}},
      {"two pipelined", {concat({identity, time})}, {}, {CMD_GET_IDENTITY, CMD_GET_INTEGRATION_TIME}},
  };
  for (const auto& c : cases) EXPECT_EQ(frame_commands(c), c.commands_expected) << c.name;
}

TEST(RequestFramer, KeepsTheBytesAsSentAndCountsWhatItDropped) {
  RequestFramer framer;
  const Bytes set_time = pack(CMD_SET_INTEGRATION_TIME, {0, 0, 0, 50});
  framer.feed(concat({Bytes{1, 2, 3}, set_time}), Clock::now());
  const auto found = framer.next();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->bytes, set_time);
  EXPECT_EQ(found->payload, (Bytes{0, 0, 0, 50}));
  // The three bytes 1, 2, 3 ahead of the frame; the frame's own bytes do not count as discarded.
  EXPECT_EQ(framer.discarded_bytes(), 3u);
  EXPECT_EQ(framer.buffered(), 0u);
}

TEST(RequestFramer, APauseOfTheReaderDoesNotMakeAFrameStale) {
  RequestFramer framer;
  const Bytes time = pack(CMD_GET_INTEGRATION_TIME, {0});
  auto now = Clock::now();
  // Four of the eight bytes: the piece stops in the middle of the two-byte length, so not even the
  // header is complete.
  framer.feed(Bytes(time.begin(), time.begin() + 4), now);
  now += 500ms;  // the reader stopped taking bytes (a full queue), then went on
  // Must come before the next feed, so that the quiet time is measured from the reader's return
  // and not from the first piece 500 ms earlier.
  framer.restart_quiet_time(now);
  framer.feed(Bytes(time.begin() + 4, time.end()), now);
  const auto found = framer.next();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->command, CMD_GET_INTEGRATION_TIME);
}

// ---------------------------------------------------------------------------
// Exchange plans
// ---------------------------------------------------------------------------
TEST(ExchangePlan, ReplyAndTimeoutFollowFromTheRequestAndTheLine) {
  const auto frame = plan_exchange(request(CMD_REQUEST_FRAME_WITH_STATE), 100ms);
  ASSERT_EQ(frame.replies.size(), 1u);
  EXPECT_EQ(frame.replies[0].command, CMD_REQUEST_FRAME_WITH_STATE);
  // On the wire this reply is 1061 bytes: 5 of header, 1054 of payload (24 of state and 1030 of
  // pixels) and 2 of CRC. The timeout below counts the 8 bytes of the request as well.
  EXPECT_EQ(frame.replies[0].min_length, FRAME_WITH_STATE_BYTES);
  // 8 + 1061 bytes at 92160 bytes/s, the firmware's turn, the margin.
  EXPECT_EQ(frame.timeout, line_time(8 + 1061) + kFirmwareTurn + 100ms);
  using Milliseconds = std::chrono::duration<double, std::milli>;
  EXPECT_NEAR(Milliseconds(line_time(1061)).count(), 11.50, 0.01);

  // The echo is what the instrument repeats: a short payload reads as zeros.
  const auto set_time = plan_exchange(request(CMD_SET_INTEGRATION_TIME, {0x01}), 0ms);
  // The missing bytes are filled in at the end, and the number is sent high byte first, so the
  // lone 01 stands for 0x01000000 ms and not for 1 ms.
  EXPECT_EQ(set_time.replies.at(0).echo, (Bytes{0x01, 0, 0, 0}));

  // The top bit of the first byte asks for a frame as well, and the rest is the data type: 0x81 is
  // type 1 with a frame. The four bytes after it are the block length, high byte first. The plan
  // then expects the echo first and the frame second.
  const auto with_frame = plan_exchange(request(CMD_SET_DATA_TYPE, {0x81, 0, 0, 0, 4}), 0ms);
  ASSERT_EQ(with_frame.replies.size(), 2u);
  EXPECT_EQ(with_frame.replies[1].command, CMD_REQUEST_FRAME);
  EXPECT_EQ(plan_exchange(request(CMD_SET_DATA_TYPE, {0x85, 0, 0, 0, 4}), 0ms).replies.size(), 1u)
      << "type 5 sends no frame";

  // With no knowledge of the command, the plan can only ask for the same command back and allow
  // the largest payload.
  const auto unknown = plan_exchange(request(0x67), 0ms);
  EXPECT_EQ(unknown.replies.at(0).command, 0x67);
  EXPECT_EQ(unknown.replies.at(0).max_length, kLargestReplyPayload);
  EXPECT_EQ(plan_exchange(request(CMD_GET_HEALTH_COUNTERS), 0ms).replies.at(0).max_length, MAX_HEALTH_BYTES);

  // The reply is 11 bytes: a four-byte value within the 7 bytes of header and CRC. The thermometer
  // gets an allowance on top of the firmware's usual turn.
  EXPECT_EQ(plan_exchange(request(CMD_GET_TEMPERATURE), 0ms).timeout,
            line_time(8 + 11) + kFirmwareTurn + kThermometerAllowance);
  EXPECT_EQ(describe_request(request(CMD_SET_INTEGRATION_TIME, {0, 0, 0, 50})), "set-integration-time 50 ms");
  EXPECT_EQ(describe_request(request(CMD_SET_DATA_TYPE, {0x81, 0, 0, 0, 4})), "set-data-type average block 4 and a frame");
}

// ---------------------------------------------------------------------------
// Scheduling
// ---------------------------------------------------------------------------
struct Delivery {
  ClientId client;
  std::uint8_t request_command;
  Bytes reply;
};

// Keeps what the scheduler reports, in order, for the tests to compare. One exchange can give more
// than one delivery, as a data type setting that asks for a frame does, so deliveries and ended
// need not be the same length.
class Recorder : public ExchangeListener {
 public:
  void deliver(ClientId client, const RequestFrame& request, std::span<const std::uint8_t> reply) override {
    // The reply is a view of bytes owned elsewhere, so it is copied here and stays valid for
    // checks made after further input.
    deliveries.push_back({client, request.command, Bytes(reply.begin(), reply.end())});
  }
  void exchange_ended(ClientId client, const RequestFrame&, ExchangeOutcome outcome) override {
    ended.emplace_back(client, outcome);
  }
  // Noise adds to the byte count alone. When the bytes are recognised as a reply that came too
  // late, late_for names the program that had asked for it.
  void dropped(std::size_t bytes, std::optional<ClientId> late_for) override {
    dropped_bytes += bytes;
    if (late_for) late.push_back(*late_for);
  }
  std::vector<Delivery> deliveries;
  std::vector<std::pair<ClientId, ExchangeOutcome>> ended;
  std::vector<ClientId> late;
  std::size_t dropped_bytes = 0;
};

// The scheduler between programs and the scripted instrument, on a test clock.
class Scheduling : public ::testing::Test {
 protected:
  // Also passed to plan_exchange() by the tests that work out a deadline, so that their figure
  // agrees with the scheduler's.
  static constexpr Clock::duration kMargin = 30ms;
  Scheduling() : scheduler(SchedulerLimits{4, kMargin, 1s}, recorder) {
    for (ClientId id : {1, 2, 3}) scheduler.add_client(id);
  }

  // The request that goes out now, if any.
  std::optional<ExchangeScheduler::Outgoing> send() { return scheduler.next_request(now); }

  // The instrument's answer to a request, as bytes on its line.
  Bytes answer(const Bytes& frame) {
    // The model is stateful: a set-time changes later get-time answers, and each frame answered
    // has the next sequence number. Call this once per request and in the order the instrument
    // would reply.
    testing::Request decoded;
    decoded.frame = frame;
    // The unpacking writes through a plain pointer, so the room must exist beforehand. It is cut
    // to the real length afterwards.
    decoded.payload.resize(200);
    const auto length = VORN_STM32_Protocol_Unpack(frame.data(), static_cast<std::uint16_t>(frame.size()),
                                                   &decoded.command, decoded.payload.data());
    // A negative length is raised to 0 first, since converting it to size_t would ask for an
    // enormous vector.
    decoded.payload.resize(static_cast<std::size_t>(std::max(length, 0)));
    return model.respond(decoded).bytes;
  }

  void line(const Bytes& bytes) { scheduler.on_line_bytes(bytes, now); }
  // Moves the clock and then lets the scheduler act on it once, with the final time. Nothing times
  // out in a test unless this is called: line() and send() leave the clock where it is.
  void pass(Clock::duration time) {
    now += time;
    scheduler.on_time(now);
  }

  // Sends what is due and answers it at once, until nothing is due.
  void serve_all() {
    while (auto out = send()) {
      sent.push_back(out->client);
      line(answer(out->bytes));
      pass(1ms);
    }
  }

  // Declared before the scheduler, which is constructed with it, so that it exists first and is
  // destroyed last.
  Recorder recorder;
  ExchangeScheduler scheduler;
  testing::FakeModel model;
  Clock::time_point now = Clock::now();
  std::vector<ClientId> sent;
};

TEST_F(Scheduling, ProgramsTakeTurnsAndEachReplyGoesToItsAsker) {
  scheduler.enqueue(1, request(CMD_GET_IDENTITY));
  scheduler.enqueue(1, request(CMD_GET_INTEGRATION_TIME));
  scheduler.enqueue(1, request(CMD_REQUEST_FRAME_WITH_STATE));
  scheduler.enqueue(2, request(CMD_GET_DATA_TYPE));
  scheduler.enqueue(3, request(CMD_SET_INTEGRATION_TIME, {0, 0, 0, 30}));
  scheduler.enqueue(3, request(CMD_GET_INTEGRATION_TIME));
  serve_all();

  // The first round serves 1, 2 and 3. Program 2 then has nothing left, so the second round is 1
  // and 3, and the last request of program 1 goes alone.
  EXPECT_EQ(sent, (std::vector<ClientId>{1, 2, 3, 1, 3, 1}));
  ASSERT_EQ(recorder.deliveries.size(), 6u);
  std::map<ClientId, std::vector<std::uint8_t>> commands;
  for (const auto& d : recorder.deliveries) {
    // Byte 2 is the command, right after the 55 AA.
    EXPECT_EQ(d.reply.at(2), d.request_command) << "a reply carries its request's command";
    commands[d.client].push_back(d.reply.at(2));
  }
  // A program's pipelined requests are answered in its order.
  EXPECT_EQ(commands[1], (std::vector<std::uint8_t>{CMD_GET_IDENTITY, CMD_GET_INTEGRATION_TIME,
                                                    CMD_REQUEST_FRAME_WITH_STATE}));
  EXPECT_EQ(commands[3], (std::vector<std::uint8_t>{CMD_SET_INTEGRATION_TIME, CMD_GET_INTEGRATION_TIME}));
  // The get-time after the set-time reads the new time: it is a real exchange.
  EXPECT_EQ(recorder.deliveries[4].client, 3u);
  EXPECT_EQ(recorder.deliveries[4].reply, pack(CMD_GET_INTEGRATION_TIME, {0, 0, 0, 30}));
}

TEST_F(Scheduling, AFloodingProgramGetsItsShareAndNoMore) {
  for (int round = 0; round < 30; ++round) {
    while (scheduler.has_room(1)) scheduler.enqueue(1, request(CMD_GET_IDENTITY));
    // One new request a round against one turn in three, so program 2 has something waiting at
    // every turn.
    if (scheduler.has_room(2)) scheduler.enqueue(2, request(CMD_GET_INTEGRATION_TIME));
    // Rounds 0, 3, 6 and so on up to 27: ten requests in all, each served before the next is
    // queued.
    if (round % 3 == 0 && scheduler.has_room(3)) scheduler.enqueue(3, request(CMD_GET_DATA_TYPE));
    if (auto out = send()) {
      sent.push_back(out->client);
      line(answer(out->bytes));
    }
    pass(1ms);
  }
  const auto count = [&](ClientId id) { return std::count(sent.begin(), sent.end(), id); };
  EXPECT_EQ(sent.size(), 30u);
  EXPECT_EQ(count(3), 10);  // all it asked for
  EXPECT_EQ(count(2), 10);  // one turn in each round of three
  EXPECT_EQ(count(1), 10);
  // Its last turn was in round 27 and the queue was filled again in round 28, so it ends the test
  // full.
  EXPECT_FALSE(scheduler.has_room(1)) << "its queue is bounded";
}

TEST_F(Scheduling, TheNextRequestGoesOutOnceTheReplyHasBegun) {
  scheduler.enqueue(1, request(CMD_REQUEST_FRAME_WITH_STATE));
  scheduler.enqueue(2, request(CMD_GET_INTEGRATION_TIME));
  const auto first = send();
  ASSERT_TRUE(first);
  EXPECT_FALSE(send()) << "nothing while the first is unanswered";
  const Bytes reply = answer(first->bytes);
  // The header and some payload, out of 1061 bytes. The header is enough to know whose reply this
  // is and how long it will be.
  line(Bytes(reply.begin(), reply.begin() + 100));
  const auto second = send();
  ASSERT_TRUE(second) << "the header of the last reply is in: the line is spoken for";
  EXPECT_EQ(second->client, 2u);
  // The end of the first reply and the whole second one arrive in a single read, so the scheduler
  // has to split them at the length the first header declared.
  line(concat({Bytes(reply.begin() + 100, reply.end()), answer(second->bytes)}));
  ASSERT_EQ(recorder.deliveries.size(), 2u);
  EXPECT_EQ(recorder.deliveries[0].client, 1u);
  EXPECT_EQ(recorder.deliveries[0].reply, reply);
  EXPECT_EQ(recorder.deliveries[1].client, 2u);
}

// A reply that trickles in holds the line no longer than its line time (and
// the margin) from its header on: a peer that sends a byte now and then does
// not keep the programs behind it waiting.
TEST_F(Scheduling, AReplyThatTricklesInEndsByItsLineTimeFromItsHeader) {
  scheduler.enqueue(1, request(CMD_REQUEST_FRAME_WITH_STATE));
  const auto out = send();
  ASSERT_TRUE(out);
  const Bytes reply = answer(out->bytes);
  // The header comes just inside the exchange's time, which it then extends.
  pass(plan_exchange(request(CMD_REQUEST_FRAME_WITH_STATE), kMargin).timeout - 1ms);
  // Exactly the header: 55 AA, the command and the two length bytes.
  line(Bytes(reply.begin(), reply.begin() + 5));
  const auto bound = now + line_time(reply.size()) + kMargin;
  // Sending all of the remaining 1056 bytes at 15 ms each would take almost 16 s. The bound is
  // about 42 ms after the header, so the exchange should end at the third step, at 45 ms.
  for (std::size_t i = 5; i < reply.size() && recorder.ended.empty(); ++i) {
    pass(kMargin / 2);  // each byte well inside the margin of the one before
    line(Bytes{reply[i]});
  }
  ASSERT_EQ(recorder.ended.size(), 1u);
  EXPECT_EQ(recorder.ended[0].second, ExchangeOutcome::kUnanswered);
  // The clock moves in steps of half a margin, so the end can be noticed up to one step after the
  // bound.
  EXPECT_LE(now, bound + kMargin / 2);
  EXPECT_TRUE(recorder.deliveries.empty());
}

TEST_F(Scheduling, ALateReplyGoesToNobody) {
  scheduler.enqueue(1, request(CMD_GET_INTEGRATION_TIME));
  const auto first = send();
  ASSERT_TRUE(first);
  // The same command as client 1's, so the late reply would pass for this one's answer if the
  // request went out at once.
  scheduler.enqueue(2, request(CMD_GET_INTEGRATION_TIME));
  pass(plan_exchange(request(CMD_GET_INTEGRATION_TIME), kMargin).timeout);
  ASSERT_EQ(recorder.ended.size(), 1u);
  EXPECT_EQ(recorder.ended[0].second, ExchangeOutcome::kUnanswered);
  EXPECT_FALSE(send()) << "the line settles first";

  pass(10ms);
  line(answer(first->bytes));  // the reply to client 1, late
  EXPECT_TRUE(recorder.deliveries.empty());
  EXPECT_EQ(recorder.late, (std::vector<ClientId>{1}));

  pass(scheduler.settle_quiet());
  const auto second = send();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->client, 2u);
  line(answer(second->bytes));
  ASSERT_EQ(recorder.deliveries.size(), 1u);
  EXPECT_EQ(recorder.deliveries[0].client, 2u);
}

// During an exposure adjustment the instrument holds a frame request and
// serves it later, once for any number of requests of that kind.
TEST_F(Scheduling, AHeldFrameRequestIsNotServedToTheNextAsker) {
  scheduler.enqueue(1, request(CMD_REQUEST_FRAME_WITH_STATE));
  const auto held = send();
  ASSERT_TRUE(held);
  pass(1s);  // unanswered: the instrument adjusts
  pass(scheduler.settle_quiet());

  scheduler.enqueue(2, request(CMD_REQUEST_FRAME_WITH_STATE));
  scheduler.enqueue(3, request(CMD_REQUEST_FRAME_WITH_STATE));
  const auto next = send();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->client, 2u);
  // The held one and client 2's come back to back: client 2 takes the first,
  // the second goes to nobody in the settle time after it.
  const Bytes late = answer(held->bytes);
  // Built after the held request's answer, so the two frames differ in their sequence numbers and
  // a mix-up shows in the bytes.
  const Bytes own = answer(next->bytes);
  // Ten bytes include the header, which in an ordinary exchange already lets the next request out.
  // Here the earlier request of this kind is still owed a reply, so the line has to stay closed.
  line(Bytes(late.begin(), late.begin() + 10));
  EXPECT_FALSE(send()) << "no request behind a reply that may be the held one";
  line(concat({Bytes(late.begin() + 10, late.end()), own}));
  EXPECT_FALSE(send());
  pass(scheduler.settle_quiet());
  const auto third = send();
  ASSERT_TRUE(third);
  const Bytes third_reply = answer(third->bytes);
  line(third_reply);
  ASSERT_EQ(recorder.deliveries.size(), 2u);
  EXPECT_EQ(recorder.deliveries[0].client, 2u);
  EXPECT_EQ(recorder.deliveries[1].client, 3u);
  EXPECT_EQ(recorder.deliveries[1].reply, third_reply) << "client 3 gets its own frame, not the one before";
}

TEST_F(Scheduling, AnEchoOfAnotherRequestIsNotTheReply) {
  scheduler.enqueue(1, request(CMD_SET_INTEGRATION_TIME, {0, 0, 0, 30}));
  ASSERT_TRUE(send());
  // Command, length and CRC are all right; only the echoed value differs, 50 against the 30 asked
  // for. The exchange must stay open for the true echo.
  line(pack(CMD_SET_INTEGRATION_TIME, {0, 0, 0, 50}));  // a late echo of someone's 50 ms
  EXPECT_TRUE(recorder.deliveries.empty());
  line(pack(CMD_SET_INTEGRATION_TIME, {0, 0, 0, 30}));
  ASSERT_EQ(recorder.deliveries.size(), 1u);
  EXPECT_EQ(recorder.ended.at(0).second, ExchangeOutcome::kAnswered);
}

TEST_F(Scheduling, RepliesComeWholeThroughNoiseAndBothRepliesOfAFrameRequestingSetting) {
  scheduler.enqueue(1, request(CMD_SET_DATA_TYPE, {0x80, 0, 0, 0, 1}));
  scheduler.enqueue(2, request(CMD_GET_IDENTITY));
  const auto out = send();
  ASSERT_TRUE(out);
  const Bytes echo = pack(CMD_SET_DATA_TYPE, {0x80, 0, 0, 0, 1});
  // A payload made of 55 throughout looks like the start of a frame at every byte. It comes
  // through whole only if the declared length is followed and the payload is not searched.
  const Bytes frame = pack(CMD_REQUEST_FRAME, Bytes(FRAME_PAYLOAD_BYTES, 0x55));
  // The first noise holds a false header: 55 AA 13, whose length would be read from the echo's own
  // 55 AA as 21930. Waiting for that many bytes would swallow both replies.
  line(concat({Bytes{0x00, 0x55, 0xAA, 0x13}, echo, Bytes{0xAA, 0x55}, frame}));
  ASSERT_EQ(recorder.deliveries.size(), 2u);
  EXPECT_EQ(recorder.deliveries[0].reply, echo);
  EXPECT_EQ(recorder.deliveries[1].reply, frame);
  EXPECT_EQ(recorder.deliveries[1].client, 1u);
  // Four bytes of noise before the echo and two before the frame.
  EXPECT_EQ(recorder.dropped_bytes, 6u);
  EXPECT_EQ(recorder.ended.at(0).second, ExchangeOutcome::kAnswered);
}

TEST_F(Scheduling, ADamagedReplyIsHandedOverAndTheLineSettles) {
  scheduler.enqueue(1, request(CMD_GET_INTEGRATION_TIME));
  scheduler.enqueue(2, request(CMD_GET_INTEGRATION_TIME));
  const auto out = send();
  ASSERT_TRUE(out);
  Bytes damaged = answer(out->bytes);
  // Byte 6 is the second payload byte. The header stays intact, so the reply is still recognised,
  // but its CRC no longer matches.
  damaged[6] ^= 0x40;
  line(damaged);
  ASSERT_EQ(recorder.deliveries.size(), 1u);
  EXPECT_EQ(recorder.deliveries[0].reply, damaged);
  EXPECT_EQ(recorder.ended.at(0).second, ExchangeOutcome::kDamagedReply);
  EXPECT_FALSE(send());
  pass(scheduler.settle_quiet());
  EXPECT_TRUE(send());
}

TEST_F(Scheduling, ACommandItDoesNotKnowWaitsForAFrameWithItsCommand) {
  scheduler.enqueue(1, request(0x67));
  ASSERT_TRUE(send());
  // Twelve payload bytes, a length no plan could have foretold: the matching command is what makes
  // this the answer.
  line(pack(0x67, Bytes(12, 7)));
  ASSERT_EQ(recorder.deliveries.size(), 1u);
  EXPECT_EQ(recorder.ended.at(0).second, ExchangeOutcome::kAnswered);
}

TEST_F(Scheduling, AProgramThatLeftMidExchangeLeavesTheLineInStep) {
  scheduler.enqueue(1, request(CMD_REQUEST_FRAME_WITH_STATE));
  scheduler.enqueue(1, request(CMD_REQUEST_FRAME_WITH_STATE));
  scheduler.enqueue(2, request(CMD_REQUEST_FRAME_WITH_STATE));
  const auto first = send();
  ASSERT_TRUE(first);
  // The first request is already on the line and its reply will still come, so that exchange must
  // stay open. Were it forgotten, the frame could be handed to client 2, who asked for the same
  // thing.
  scheduler.remove_client(1);
  const Bytes first_reply = answer(first->bytes);
  line(first_reply);
  const auto next = send();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->client, 2u) << "its queued request went with it";
  const Bytes own = answer(next->bytes);
  line(own);
  ASSERT_EQ(recorder.deliveries.size(), 2u);
  // The scheduler still reports the delivery, so a listener has to cope with the id of a client
  // already removed.
  EXPECT_EQ(recorder.deliveries[0].client, 1u);  // the server drops it: client 1 is gone
  EXPECT_EQ(recorder.deliveries[1].client, 2u);
  EXPECT_EQ(recorder.deliveries[1].reply, own);
}

TEST_F(Scheduling, AProgramThatTakesNoOutputIsPassedOver) {
  scheduler.enqueue(1, request(CMD_GET_IDENTITY));
  scheduler.enqueue(2, request(CMD_GET_IDENTITY));
  scheduler.set_ready(1, false);
  serve_all();
  // Program 1's request is held back but stays queued; sent runs on across both calls of
  // serve_all(), which is why the next check lists 2 and then 1.
  EXPECT_EQ(sent, (std::vector<ClientId>{2}));
  scheduler.set_ready(1, true);
  serve_all();
  EXPECT_EQ(sent, (std::vector<ClientId>{2, 1}));
}

TEST_F(Scheduling, ALostLinkEndsEverythingUnderWay) {
  scheduler.enqueue(1, request(CMD_GET_IDENTITY));
  scheduler.enqueue(2, request(CMD_GET_IDENTITY));
  ASSERT_TRUE(send());
  scheduler.link_lost();
  // Only the exchange on the line is reported as ended. Client 2's request had not gone out, and
  // it disappears without a report of its own.
  ASSERT_EQ(recorder.ended.size(), 1u);
  EXPECT_EQ(recorder.ended[0].second, ExchangeOutcome::kLinkLost);
  EXPECT_FALSE(send()) << "queued requests are given up too";
  EXPECT_FALSE(scheduler.has_work(2));
}

}  // namespace
}  // namespace instrument::serve
