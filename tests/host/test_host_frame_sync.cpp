// The interpreter's resynchronisation on its own: byte streams go into a reception
// queue, the frame finder is stepped as the loop steps it, and the frames it hands out
// are what the interpreter would act on.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "VORN_Method.h"
#include "host_frame_sync.h"
#include "host_rx_queue.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint16_t CAPACITY = 200;
constexpr std::size_t GUARD = 16;
constexpr std::uint8_t GUARD_BYTE = 0xA5;

Bytes frame_of(std::uint8_t command, const Bytes& payload) {
  Bytes frame(payload.size() + VORN_FRAME_OVERHEAD);
  VORN_Protocol_Pack(command, static_cast<std::uint16_t>(payload.size()), payload.data(), frame.data());
  return frame;
}

Bytes with_bad_crc(Bytes frame) {
  frame[frame.size() - 2] ^= 0x5A;
  return frame;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes IDENTITY_REQUEST = {0x55, 0xAA, 0x50, 0x00, 0x01, 0x00, 0x00, 0x00};

struct Found {
  std::uint8_t command;
  Bytes payload;
  bool operator==(const Found&) const = default;
};

// Runs inside the decoder, as the USART1 interrupt can while the loop decodes.
std::function<void()> during_decode;

std::int32_t decoder_with_interrupts(const std::uint8_t* in, std::uint16_t length, std::uint8_t* command,
                                     std::uint8_t* payload) {
  if (during_decode) during_decode();
  return VORN_STM32_Protocol_Unpack(in, length, command, payload);
}

class HostFrameSyncTest : public ::testing::Test {
 protected:
  HostFrameSyncTest() {
    queue_.reset();
    during_decode = nullptr;
  }
  ~HostFrameSyncTest() override {
    during_decode = nullptr;
    EXPECT_TRUE(guards_intact(window_storage_)) << "the window was written outside its bounds";
    EXPECT_TRUE(guards_intact(payload_storage_)) << "a payload was written outside its buffer";
    EXPECT_TRUE(guards_intact(queue_storage_));
  }

  void arrive(const Bytes& bytes) {
    for (const std::uint8_t b : bytes) (void)queue_.push(b, now_ms_);
  }

  // Steps as the loop does (again at once after a frame or a drop) until the finder waits.
  std::vector<Found> step_until_waiting() {
    std::vector<Found> found;
    for (int guard = 0; guard < 1000; ++guard) {
      const HostFrameSync::Result r = sync_.next(queue_, now_ms_, payload());
      if (r.step == HostFrameSync::Step::kWaiting) return found;
      if (r.step == HostFrameSync::Step::kFrame) {
        const auto p = payload().first(r.payload_length);
        found.push_back({r.command, Bytes(p.begin(), p.end())});
      }
    }
    ADD_FAILURE() << "the finder never settles";
    return found;
  }

  static std::array<std::uint8_t, CAPACITY + 2 * GUARD> guarded() {
    std::array<std::uint8_t, CAPACITY + 2 * GUARD> a{};
    a.fill(GUARD_BYTE);
    return a;
  }
  static bool guards_intact(const std::array<std::uint8_t, CAPACITY + 2 * GUARD>& a) {
    const auto is_guard = [](std::uint8_t b) { return b == GUARD_BYTE; };
    return std::all_of(a.begin(), a.begin() + GUARD, is_guard) && std::all_of(a.end() - GUARD, a.end(), is_guard);
  }
  std::span<std::uint8_t> payload() { return std::span(payload_storage_).subspan(GUARD, CAPACITY); }

  std::uint32_t now_ms_ = 1000;
  std::array<std::uint8_t, CAPACITY + 2 * GUARD> queue_storage_ = guarded();
  std::array<std::uint8_t, CAPACITY + 2 * GUARD> window_storage_ = guarded();
  std::array<std::uint8_t, CAPACITY + 2 * GUARD> payload_storage_ = guarded();
  std::atomic<std::uint16_t> write_position_{0};
  HostRxQueue queue_{std::span(queue_storage_).subspan(GUARD, CAPACITY), write_position_};
  HostFrameSync sync_{std::span(window_storage_).subspan(GUARD, CAPACITY), decoder_with_interrupts};
};

const Found IDENTITY = {0x50, {0x00}};

TEST_F(HostFrameSyncTest, FindsTheRequestsInAStream) {
  struct Case {
    std::string what;
    Bytes stream;
    std::vector<Found> expected;
  };
  const Case cases[] = {
      {"a request", IDENTITY_REQUEST, {IDENTITY}},
      {"noise in front", concat({{0x13, 0x37, 0x00}, IDENTITY_REQUEST}), {IDENTITY}},
      {"the tail of a request whose head was lost", concat({{0x00, 0x01, 0x00, 0x00, 0x00}, IDENTITY_REQUEST}),
       {IDENTITY}},
      {"a lone 55 in front", concat({{0x55}, IDENTITY_REQUEST}), {IDENTITY}},
      {"noise ending in 55 55", concat({{0x42, 0x55, 0x55}, IDENTITY_REQUEST}), {IDENTITY}},
      {"the CRC bypass", {0x55, 0xAA, 0x50, 0x00, 0x01, 0x00, 0xEE, 0xEE}, {IDENTITY}},
      {"a bad CRC", with_bad_crc(IDENTITY_REQUEST), {}},
      {"an empty payload in front", concat({frame_of(0x50, {}), IDENTITY_REQUEST}), {IDENTITY}},
      {"a header declaring 300 bytes in front", concat({{0x55, 0xAA, 0x50, 0x01, 0x2C}, IDENTITY_REQUEST}),
       {IDENTITY}},
      {"two requests back to back", concat({frame_of(0x55, {1}), frame_of(0x55, {2})}), {{0x55, {1}}, {0x55, {2}}}},
      {"the largest frame that fits", frame_of(0x60, Bytes(193, 0x07)), {{0x60, Bytes(193, 0x07)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    queue_.reset();
    sync_.clear();
    arrive(c.stream);
    EXPECT_EQ(step_until_waiting(), c.expected);
    EXPECT_EQ(sync_.size(), 0) << "nothing is left to wait for";
  }
}

TEST_F(HostFrameSyncTest, IncompleteFrameWaitsForItsRest) {
  const Bytes request = frame_of(0x51, {0x00, 0x00, 0x00, 0x2A});
  arrive(Bytes(request.begin(), request.begin() + 8));
  EXPECT_TRUE(step_until_waiting().empty());
  EXPECT_EQ(sync_.size(), 8);
  arrive(Bytes(request.begin() + 8, request.end()));
  EXPECT_EQ(step_until_waiting(), (std::vector<Found>{{0x51, {0x00, 0x00, 0x00, 0x2A}}}));
}

TEST_F(HostFrameSyncTest, RequestRightBehindAFailedFrameIsFoundWhateverItsLength) {
  // Bytes the interrupt stores during a decode stay queued: a request right behind a
  // failed frame is found whatever that frame's length (from 120 payload bytes its CRC
  // takes longer than a byte time, so the request arrives during the decode).
  for (std::size_t length = 1; length <= 193; ++length) {
    SCOPED_TRACE(length);
    queue_.reset();
    sync_.clear();
    const Bytes stream = concat({with_bad_crc(frame_of(0x51, Bytes(length, 0x11))), IDENTITY_REQUEST});
    std::size_t sent = 0;
    // The loop wakes on every byte; while it decodes, the next three bytes come in.
    during_decode = [&] {
      for (int i = 0; i < 3 && sent < stream.size(); ++i) arrive({stream[sent++]});
    };
    std::vector<Found> found;
    while (sent < stream.size()) {
      arrive({stream[sent++]});
      const auto more = step_until_waiting();
      found.insert(found.end(), more.begin(), more.end());
    }
    EXPECT_EQ(found, std::vector<Found>{IDENTITY});
    EXPECT_EQ(queue_.dropped(), 0u);
  }
}

TEST_F(HostFrameSyncTest, PartialFrameIsKeptForTheQuietTimeAndGivenUpAfterIt) {
  // The quiet time counts from the tick of the last byte's arrival, not from when the
  // loop noticed it: a frame is given up only once the tick has moved on by more than 5
  // (more than 5 ms, at most 7 ms), so a pause of a little over 4 ms never ends it.
  const Bytes set_time = frame_of(0x51, {0x00, 0x00, 0x00, 0x2A});
  struct Case {
    std::string what;
    Bytes partial;
    Bytes rest;
  };
  const Case cases[] = {
      {"cut short", Bytes(set_time.begin(), set_time.begin() + 9), Bytes(set_time.begin() + 9, set_time.end())},
      {"shorter than the trigger", Bytes(set_time.begin(), set_time.begin() + 3),
       Bytes(set_time.begin() + 3, set_time.end())},
      {"a lone header byte", {0x55}, Bytes(set_time.begin() + 1, set_time.end())},
  };
  for (const Case& c : cases) {
    for (const std::uint32_t pause_ms : {5u, 6u}) {
      SCOPED_TRACE(c.what + ", pause of " + std::to_string(pause_ms) + " ticks");
      queue_.reset();
      sync_.clear();
      const std::uint32_t arrival = now_ms_;
      arrive(c.partial);
      for (std::uint32_t t = arrival; t <= arrival + pause_ms; ++t) {  // the loop wakes at every tick
        now_ms_ = t;
        EXPECT_TRUE(step_until_waiting().empty());
      }
      arrive(c.rest);
      const auto found = step_until_waiting();
      if (pause_ms == 5) {
        EXPECT_EQ(found, (std::vector<Found>{{0x51, {0x00, 0x00, 0x00, 0x2A}}})) << "a pause inside the quiet time";
      } else {
        EXPECT_TRUE(found.empty()) << "the head was given up, its rest is not a frame";
        arrive(IDENTITY_REQUEST);
        EXPECT_EQ(step_until_waiting(), std::vector<Found>{IDENTITY}) << "the rest does not hold up the next request";
      }
    }
  }
}

TEST_F(HostFrameSyncTest, AByteNewerThanTheTickTheLoopReadIsNotStale) {
  // The loop reads the tick, then steps the finder. A byte that came in between, after
  // the tick had moved on, looked 2^32 - 1 ms old: the frame it belonged to was given up
  // (one request of 31 265 behind a broken frame in the soak at 3 cycles an instruction).
  const Bytes request = frame_of(0x60, {0, 0, 0, 0, 1});
  arrive({request[0]});
  EXPECT_TRUE(step_until_waiting().empty());
  const std::uint32_t tick_read = now_ms_;
  now_ms_ = tick_read + 1;  // the tick moves on, then the next byte arrives
  arrive({request[1]});
  const HostFrameSync::Result r = sync_.next(queue_, tick_read, payload());
  EXPECT_EQ(r.step, HostFrameSync::Step::kWaiting);
  EXPECT_EQ(sync_.size(), 2) << "the header is kept";
  arrive(Bytes(request.begin() + 2, request.end()));
  EXPECT_EQ(step_until_waiting(), (std::vector<Found>{{0x60, {0, 0, 0, 0, 1}}}));
}

TEST_F(HostFrameSyncTest, StaleHeadersAreGivenUpTogetherAfterOneQuietTime) {
  // Unfinished headers that have all gone quiet are given up one after the other without
  // a quiet time each: a request behind any number of them waits one quiet time.
  const Bytes stale = {0x55, 0xAA, 0x51, 0x00, 0x64};  // announces 100 payload bytes, then stops
  for (const int count : {1, 2, 20, 38, 40, 60}) {
    for (const bool request_with_them : {true, false}) {
      SCOPED_TRACE(std::to_string(count) + (request_with_them ? " stale headers, request right behind"
                                                               : " stale headers, request a tick later"));
      queue_.reset();
      sync_.clear();
      const std::uint32_t start = now_ms_;
      for (int i = 0; i < count; ++i) {
        arrive(stale);
        EXPECT_TRUE(step_until_waiting().empty());
      }
      if (!request_with_them) now_ms_ = start + 1;
      arrive(IDENTITY_REQUEST);
      std::vector<Found> found = step_until_waiting();
      const std::uint32_t last_arrival = now_ms_;
      for (now_ms_ = last_arrival; now_ms_ <= last_arrival + 5; ++now_ms_) {
        const auto early = step_until_waiting();
        found.insert(found.end(), early.begin(), early.end());
      }
      now_ms_ = last_arrival + 6;
      const auto in_time = step_until_waiting();
      found.insert(found.end(), in_time.begin(), in_time.end());
      // Up to 40 headers the window holds them and the request; more and the window
      // fills, the oldest fail as frames, and the request is still in it.
      EXPECT_EQ(found, std::vector<Found>{IDENTITY});
      EXPECT_EQ(in_time, std::vector<Found>{IDENTITY}) << "answered at the end of one quiet time, not before";
      EXPECT_EQ(sync_.size(), 0);
      now_ms_ = start + 100;
    }
  }
}

TEST_F(HostFrameSyncTest, FullWindowWithAFrameThatCannotCompleteIsGivenUp) {
  // Declares 190 payload bytes, then 250 bytes of it come: the queue drops what finds it full.
  Bytes flood = {0x55, 0xAA, 0x50, 0x00, 190};
  flood.resize(250, 0x33);
  arrive(flood);
  EXPECT_TRUE(step_until_waiting().empty());
  EXPECT_EQ(sync_.size(), 0);
  arrive(IDENTITY_REQUEST);
  EXPECT_EQ(step_until_waiting(), std::vector<Found>{IDENTITY});
}

TEST_F(HostFrameSyncTest, NoiseNeverWritesOutsideTheBuffers) {
  // Seeded noise with headers of every declared length mixed in, in chunks, with the
  // quiet time passing now and then; the guards are checked when the fixture ends.
  std::uint32_t x = 12345;
  const auto random = [&x] { return x = x * 1664525u + 1013904223u, static_cast<std::uint8_t>(x >> 24); };
  for (int chunk = 0; chunk < 2000; ++chunk) {
    Bytes bytes(random() % 40);
    for (auto& b : bytes) b = random();
    if (chunk % 3 == 0) bytes.insert(bytes.begin(), {0x55, 0xAA, random(), static_cast<std::uint8_t>(random() & 1), random()});
    arrive(bytes);
    (void)step_until_waiting();
    if (chunk % 50 == 0) now_ms_ += 6;
  }
  arrive(IDENTITY_REQUEST);
  now_ms_ += 6;
  std::vector<Found> found = step_until_waiting();
  now_ms_ += 6;
  const auto more = step_until_waiting();
  found.insert(found.end(), more.begin(), more.end());
  EXPECT_EQ(found.size() >= 1 ? found.back() : Found{}, IDENTITY) << "the link still works after the noise";
}

}  // namespace
