// End-to-end tests of the real image on the virtual board, in strict mode: no
// sensor frame lost whatever the gap before the next gate edge, the exposure
// adjustment from scenes of every brightness, and the thermometer read while
// frames stream, at more than one core speed.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host_frames.h"
#include "instrument.h"

namespace emu {
namespace {

using test::Bytes;
using test::frame;
using test::kermit;
using test::kBooted;

class Acquisition : public ::testing::Test {
 protected:
  static InstrumentOptions options(double cpi = 1.0) {
    InstrumentOptions o;
    o.elf = FIRMWARE_ELF;
    o.strict = true;  // a one-wire timing violation stops the core
    o.chip.cycles_per_instruction = cpi;
    o.board.sensor.noise_amplitude = 8;
    o.board.sensor.history_limit = 400;
    return o;
  }

  // With `record_onewire`, the one-wire line's lows are recorded from power-on.
  void boot(InstrumentOptions o, bool record_onewire = false) {
    instrument_ = std::make_unique<Instrument>(std::move(o));
    instrument_->diagnostics().set_report_stream(stderr);
    if (record_onewire) record_onewire_lows();
    std::string error;
    ASSERT_TRUE(instrument_->start(error)) << error;
    run_until(kBooted);
  }
  void run_until(Picoseconds t) { ASSERT_TRUE(instrument_->run_until(t)) << chip().cpu().halt_reason(); }
  void run_for(Picoseconds d) { run_until(instrument_->now() + d); }
  Picoseconds now() const { return instrument_->now(); }
  HostLink& host() { return instrument_->board().host; }
  SensorModule& sensor() { return instrument_->board().sensor; }
  Stm32h750& chip() { return instrument_->chip(); }
  std::uint32_t frames_received() { return chip().read_u32("Receive_Data_Count").value_or(0); }

  // Sends a request and waits (virtual time, bounded) for the next whole frame back.
  std::optional<Bytes> exchange(const Bytes& request, Picoseconds timeout = 100 * kMillisecond) {
    Bytes got = host().take_from_chip();
    host().send(request);
    got.clear();
    const Picoseconds end = now() + timeout;
    while (now() < end) {
      const Bytes more = host().take_from_chip();
      got.insert(got.end(), more.begin(), more.end());
      if (got.size() >= 5 && got.size() >= 7 + (std::size_t{got[3]} << 8 | got[4])) return got;
      if (!instrument_->run_until(now() + 50 * kMicrosecond)) break;
    }
    return std::nullopt;
  }

  // A requested raw frame (0x61) carries values 0..513 of a frame the sensor sent.
  bool raw_frame_is_one_sent() {
    const auto reply = exchange(frame(0x61, {0}));
    if (!reply || reply->size() != 7 + 1030) return false;
    return std::any_of(sensor().frames().begin(), sensor().frames().end(), [&](const SensorModule::SentFrame& f) {
      for (std::size_t n = 0; n < f.values.size(); ++n) {
        if (((*reply)[5 + 2 * n] | (*reply)[6 + 2 * n] << 8) != f.values[n]) return false;
      }
      return true;
    });
  }

  // The temperature reply's value; nullopt if no well-formed reply came.
  std::optional<float> temperature() {
    const auto reply = exchange(frame(0x54, {0}));
    if (!reply || reply->size() != 11 || *reply != frame(0x54, Bytes(reply->begin() + 5, reply->begin() + 9)))
      return std::nullopt;
    const std::uint32_t bits = std::uint32_t{(*reply)[5]} << 24 | std::uint32_t{(*reply)[6]} << 16 |
                               std::uint32_t{(*reply)[7]} << 8 | (*reply)[8];
    return std::bit_cast<float>(bits);
  }

  // PC1 as a probe on the line sees it (the wired-AND of the chip's drive and the device's).
  struct Low {
    Picoseconds fell, rose = 0;
    bool is_reset() const { return rose - fell >= 480 * kMicrosecond; }
  };
  void record_onewire_lows() {
    GpioPort& port_c = chip().gpio(Stm32h750::kPortC);
    port_c.on_level_change = [exti = std::move(port_c.on_level_change), this](unsigned pin, bool high) {
      if (exti) exti(pin, high);
      if (pin != 1) return;
      if (!high) {
        onewire_lows_.push_back({now()});
      } else if (!onewire_lows_.empty()) {
        onewire_lows_.back().rose = now();
      }
    };
  }

  void expect_clean() {
    EXPECT_TRUE(instrument_->diagnostics().violations().empty());
    EXPECT_EQ(instrument_->board().thermometer.violation_count(), 0u);
    EXPECT_EQ(chip().usart1().counters().overruns, 0u) << "a host byte lost to a masked interrupt";
  }

  std::unique_ptr<Instrument> instrument_;
  std::vector<Low> onewire_lows_;
};

// --- the frame gate ------------------------------------------------------------

TEST_F(Acquisition, EveryFrameSentIsReceivedWhateverTheGapBeforeTheNextEdge) {
  // Whatever the gap before the next edge, down to none at all (the edge in the same
  // instant as the previous frame's completion), every frame sent in the second is received.
  struct Case {
    Picoseconds gap;
    double cpi;
  };
  for (const Case c : {Case{0, 1.0}, Case{1 * kMicrosecond, 1.0}, Case{3 * kMicrosecond, 1.0},
                       Case{8 * kMicrosecond, 1.0}, Case{200 * kMicrosecond, 1.0}, Case{0, 3.0},
                       Case{3 * kMicrosecond, 3.0}}) {
    SCOPED_TRACE(::testing::Message() << "gap " << c.gap / kMicrosecond << " us, CPI " << c.cpi);
    InstrumentOptions o = options(c.cpi);
    o.board.sensor.frame_gap = c.gap;
    boot(o);
    ASSERT_TRUE(exchange(frame(0x51, {0, 0, 0, 1})));  // 1 ms: the frames follow back to back
    run_for(30 * kMillisecond);
    const std::uint32_t before = frames_received();
    for (int i = 0; i < 2000 && frames_received() == before; ++i) run_for(20 * kMicrosecond);
    ASSERT_NE(frames_received(), before) << "no frame in 40 ms";
    const Picoseconds t0 = now();
    const std::uint32_t counted_at_t0 = frames_received();
    run_for(1 * kSecond);
    sensor().stop();
    run_for(30 * kMillisecond);  // the frame on the line comes in
    const auto& frames = sensor().frames();
    const auto sent = std::count_if(frames.begin(), frames.end(), [&](const auto& f) { return f.last_byte_end > t0; });
    EXPECT_GE(sent, 85);
    EXPECT_EQ(frames_received() - counted_at_t0, static_cast<std::uint32_t>(sent));
    expect_clean();
  }
}

TEST_F(Acquisition, OnlyTheGatesFallingEdgeComesBeforeTheFirstStartBit) {
  // A gate pulse that ended before the data let an image gated on the rising edge
  // receive every frame whole too. Switched to the rising edge here (EXTI line 0),
  // the image still sees one edge per frame but opens the link after the first
  // start bit: each frame it takes ends with the next one's first two bytes.
  struct Case {
    const char* name;
    Picoseconds gate_low;
    bool rising_edge;
    bool frames_whole;
  };
  for (const Case c : {Case{"falling edge", 40 * kMicrosecond, false, true},
                       Case{"rising edge after the first start bit", 40 * kMicrosecond, true, false},
                       Case{"rising edge of a pulse over before the data", 10 * kMicrosecond, true, true}}) {
    SCOPED_TRACE(c.name);
    InstrumentOptions o = options();
    o.board.sensor.gate_low = c.gate_low;
    o.board.sensor.mark_frames = true;  // a torn frame cannot match a sent one
    boot(o);
    if (c.rising_edge) {
      constexpr std::uint32_t kRtsr1 = 0x00, kFtsr1 = 0x04, kLine0 = 1u;
      Exti& exti = chip().exti();
      exti.write(kRtsr1, 4, exti.read(kRtsr1, 4).value_or(0) | kLine0);
      exti.write(kFtsr1, 4, exti.read(kFtsr1, 4).value_or(0) & ~kLine0);
    }
    run_for(30 * kMillisecond);
    const std::uint32_t sent_before = sensor().frames_started();
    const unsigned edges_before = chip().exti().edges_seen(0);
    const std::uint32_t received_before = frames_received();
    run_for(300 * kMillisecond);
    const std::uint32_t sent = sensor().frames_started() - sent_before;
    const std::uint32_t received = frames_received() - received_before;
    EXPECT_GE(sent, 10u);
    EXPECT_EQ(chip().exti().edges_seen(0) - edges_before, sent) << "one edge per frame";
    if (c.frames_whole) {
      EXPECT_GE(received + 1, sent);
    }
    EXPECT_EQ(raw_frame_is_one_sent(), c.frames_whole);
    expect_clean();
  }
}

// --- exposure adjustment ---------------------------------------------------------

struct SceneCase {
  const char* name;
  double counts_per_ms;  // the one line's height; 0: no light at all
  std::uint32_t start_ms = 0;                  // set before the start (0: the power-up time)
  Picoseconds frame_gap = 200 * kMicrosecond;  // the module's least gap from a frame to the next edge
};

TEST_F(Acquisition, ExposureAdjustmentEndsInRangeAndInTheWindowWhenATimeReachesIt) {
  // A bright scene stepped 20 -> 17 -> 15 -> 13 ms and then 13 ms for ever; a dark
  // frame, or one integrated before the shutter opened, sent the time to 1170 ms. At
  // 11 ms with no gap the frames follow back to back: each gate edge falls as the frame
  // before ends, before its completion has run, and still opens the frame stepped on.
  for (const SceneCase s : {SceneCase{"dark", 0.0}, SceneCase{"dim", 700.0}, SceneCase{"bright", 3000.0},
                            SceneCase{"saturated", 30000.0},
                            SceneCase{"dim, from 11 ms with the frames back to back", 700.0, 11, 0}}) {
    SCOPED_TRACE(s.name);
    InstrumentOptions o = options();
    o.board.sensor.scene.background_counts_per_ms = 0.0;
    o.board.sensor.scene.peaks.clear();
    if (s.counts_per_ms > 0) o.board.sensor.scene.peaks.push_back({250.0, 8.0, s.counts_per_ms});
    o.board.sensor.frame_gap = s.frame_gap;
    boot(o);
    if (s.start_ms != 0) {
      ASSERT_TRUE(exchange(frame(0x51, {0, 0, 0, static_cast<std::uint8_t>(s.start_ms)})));
      run_for(50 * kMillisecond);  // frames at that time
    }
    const std::size_t commands_before = sensor().commands().size();
    ASSERT_TRUE(exchange(frame(0x55, {1})));  // shutter 1 open, right before the start
    ASSERT_TRUE(exchange(frame(0x52, {0})));
    // Each step waits 1 s; these scenes settle within a few.
    for (int i = 0; i < 200 && chip().read_u32("mode") != 1u; ++i) run_for(100 * kMillisecond);
    ASSERT_EQ(chip().read_u32("mode"), 1u) << "still adjusting after 20 s";
    const std::uint32_t ms = chip().read_u32("shutter_time").value_or(0);
    EXPECT_GE(ms, 11u);
    EXPECT_LE(ms, 99u);
    EXPECT_EQ(sensor().integration_us(), ms * 1000) << "the module works at the time reported";
    EXPECT_LE(sensor().commands().size() - commands_before, 8u) << "steps";

    // Noise-free peaks of the model at each whole millisecond.
    auto peak_at = [&](std::uint32_t t) {
      const auto v = sensor().expected_values(0, t * 1000, true);
      return static_cast<std::uint32_t>(*std::max_element(v.begin(), v.end()));
    };
    constexpr std::uint32_t margin = 8;  // the noise amplitude
    bool reachable = false;
    for (std::uint32_t t = 11; t <= 99; ++t) reachable |= peak_at(t) >= 56032 + margin && peak_at(t) + margin <= 58981;
    if (reachable) {
      EXPECT_GE(peak_at(ms) + margin, 56032u) << ms << " ms";
      EXPECT_LE(peak_at(ms), 58981u + margin) << ms << " ms";
    } else if (s.counts_per_ms == 0) {
      EXPECT_EQ(ms, 99u);
    } else if (peak_at(11) > 58981) {
      EXPECT_EQ(ms, 11u);
    }
    expect_clean();
  }
}

// One line of 30000 counts a millisecond: saturated at every time of the range, so the
// adjustment steps down one time after another for many seconds.
InstrumentOptions saturated(InstrumentOptions o) {
  o.board.sensor.scene.background_counts_per_ms = 0.0;
  o.board.sensor.scene.peaks = {{250.0, 8.0, 30000.0}};
  return o;
}

TEST_F(Acquisition, ASetTimeOutsideTheRangeEndsAnAdjustmentAtTheNextStep) {
  // Each step's one-second wait threw away what came meanwhile: a set-time sent every
  // 50 ms got its first echo only when the adjustment had ended by itself (18 steps).
  for (const double cpi : {1.0, 3.0}) {
    SCOPED_TRACE(::testing::Message() << "CPI " << cpi);
    boot(saturated(options(cpi)));
    ASSERT_TRUE(exchange(frame(0x55, {1})));
    ASSERT_TRUE(exchange(frame(0x52, {0})));
    const std::size_t commands = sensor().commands().size();
    for (int i = 0; i < 100 && sensor().commands().size() < commands + 2; ++i) run_for(50 * kMillisecond);
    ASSERT_GE(sensor().commands().size(), commands + 2) << "two steps made";  // now inside the second step's wait
    const Bytes set_time = frame(0x51, {0, 0, 0, 5});
    const Picoseconds t0 = now();
    for (int k = 0; k < 60; ++k) host().send_at(t0 + k * 50 * kMillisecond, set_time);
    host().take_from_chip();
    while (chip().read_u32("mode") != 1u && now() < t0 + 3 * kSecond) run_for(10 * kMillisecond);
    ASSERT_EQ(chip().read_u32("mode"), 1u) << "still adjusting 3 s after the first set-time";
    EXPECT_LE(now() - t0, 1100 * kMillisecond) << "within the step that was waiting";
    EXPECT_EQ(chip().read_u32("shutter_time"), 5u) << "the adjustment keeps the time the host set";
    EXPECT_EQ(sensor().integration_us(), 5000u);
    const Bytes replies = host().take_from_chip();
    EXPECT_TRUE(std::search(replies.begin(), replies.end(), set_time.begin(), set_time.end()) != replies.end())
        << "the set-times that came during the wait are echoed";
    expect_clean();
  }
}

TEST_F(Acquisition, RequestsSentBackToBackAreAllAnsweredWhenTheStepMakesNoWait) {
  // With the scene already in the window the one step makes no wait, yet it emptied
  // the host reception: requests sent back to back were lost when the step came in
  // the middle of them.
  InstrumentOptions o = options();
  o.board.sensor.scene.background_counts_per_ms = 0.0;
  o.board.sensor.scene.peaks = {{250.0, 8.0, 2825.0}};  // peak about 57500 at 20 ms: in the window
  boot(o);
  ASSERT_TRUE(exchange(frame(0x55, {1})));
  const Bytes get_time = frame(0x53, {0});
  const Bytes time_reply = frame(0x53, {0, 0, 0, 20});
  Bytes burst;
  for (int i = 0; i < 20; ++i) burst.insert(burst.end(), get_time.begin(), get_time.end());
  const Picoseconds burst_time = static_cast<Picoseconds>(burst.size()) * host().byte_time();
  for (int phase = 0; phase < 8; ++phase) {
    SCOPED_TRACE(phase);
    ASSERT_TRUE(exchange(frame(0x52, {0})));
    const Picoseconds started = now();
    while (sensor().frames().back().gate_time <= started) run_for(100 * kMicrosecond);
    // The first frame that counts: the burst straddles its end, where the step is made.
    const Picoseconds frame_end = sensor().frames().back().last_byte_end;
    host().take_from_chip();
    host().send_at(frame_end - burst_time * (phase + 1) / 9, burst);
    run_until(frame_end + 30 * kMillisecond);
    const Bytes got = host().take_from_chip();
    int answered = 0;
    for (auto at = got.begin(); (at = std::search(at, got.end(), time_reply.begin(), time_reply.end())) != got.end();
         at += static_cast<std::ptrdiff_t>(time_reply.size()))
      ++answered;
    EXPECT_EQ(answered, 20);
    ASSERT_EQ(chip().read_u32("mode"), 1u) << "the adjustment ended at its first step, with no wait";
  }
  EXPECT_EQ(chip().read_u32("shutter_time"), 20u);
  expect_clean();
}

TEST_F(Acquisition, ASilentSensorEndsTheAdjustmentKeepingItsTimeAndFramesComeBackWithIt) {
  // A sensor that stopped sending left the instrument adjusting for good: no frame,
  // no step, no end, and no frame served again.
  constexpr Picoseconds kSilentFrom = 4 * kSecond, kSilentUntil = 12 * kSecond;
  InstrumentOptions o = saturated(options());
  o.board.sensor.silences = {{kSilentFrom, kSilentUntil}};
  boot(o);
  ASSERT_TRUE(exchange(frame(0x55, {1})));
  ASSERT_TRUE(exchange(frame(0x52, {0})));
  while (chip().read_u32("mode") != 1u && now() < kSilentUntil) run_for(10 * kMillisecond);
  ASSERT_EQ(chip().read_u32("mode"), 1u) << "still adjusting while the sensor is silent";
  // The last step (on the last frame, which came during the step before) sent its time,
  // waited 1 s, and then no frame came for 2 s.
  const Picoseconds last_step = sensor().commands().back().time;
  EXPECT_LT(sensor().frames().back().last_byte_end, last_step);
  EXPECT_GE(now() - last_step, 3000 * kMillisecond);
  EXPECT_LE(now() - last_step, 3020 * kMillisecond);
  const std::uint32_t kept = chip().read_u32("shutter_time").value_or(0);
  EXPECT_LT(kept, 20u) << "it had stepped down";
  EXPECT_EQ(sensor().integration_us(), kept * 1000) << "the module was told the time kept";

  const auto state = exchange(frame(0x64, {0}), 200 * kMillisecond);
  ASSERT_TRUE(state && state->size() == 7 + 1054) << "a frame is served again";
  EXPECT_EQ((*state)[5 + 2], 1) << "measuring";
  const auto be32 = [](const Bytes& b, std::size_t at) {
    return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
  };
  EXPECT_EQ(be32(*state, 5 + 16), kept);
  const std::uint32_t frames_then = be32(*state, 5 + 20);
  EXPECT_EQ(frames_then, frames_received()) << "no frame since";

  run_until(kSilentUntil + 200 * kMillisecond);
  const auto later = exchange(frame(0x64, {0}), 200 * kMillisecond);
  ASSERT_TRUE(later && later->size() == 7 + 1054);
  EXPECT_GT(be32(*later, 5 + 20), frames_then) << "frames again once the sensor resumes";
  expect_clean();
}

// --- thermometer ------------------------------------------------------------------

TEST_F(Acquisition, TemperaturePolledWhileFramesStreamKeepsTheSlotTimingAtAnyCoreSpeed) {
  // The frame completion interrupt inside a read slot pushed the sample past the
  // device's 15 us (a violation that stops a strict run), and at 2.5-3 cycles per
  // instruction every read slot sampled late.
  for (const double cpi : {1.0, 3.0}) {
    SCOPED_TRACE(::testing::Message() << "CPI " << cpi);
    boot(options(cpi));
    ASSERT_TRUE(exchange(frame(0x55, {1})));
    ASSERT_TRUE(exchange(frame(0x51, {0, 0, 0, 1})));  // frames back to back: a completion every 11.2 ms
    int readings = 0;
    for (const Picoseconds end = now() + 4 * kSecond; now() < end;) {
      const auto t = temperature();
      ASSERT_TRUE(t) << "no reply at " << now() / kMillisecond << " ms";
      if (!std::isnan(*t)) {
        EXPECT_EQ(*t, 23.5f);
        ++readings;
      }
      run_for(25 * kMillisecond);
    }
    EXPECT_GT(readings, 100);
    EXPECT_GE(instrument_->board().thermometer.conversions_started(), 5u);
    expect_clean();
  }
}

TEST_F(Acquisition, HostBytesStreamingThroughAReadingLandNoInterruptInsideATimedPhase) {
  // A host byte every byte time lands an interrupt beside every slot of the reading. In
  // a write-1's low or before a read slot's sample its handler would add its length to
  // what the device times (the thermometer model stops a strict run there); the masked
  // phases stay shorter than a byte time, so no byte is overrun either.
  for (const double cpi : {1.0, 3.0}) {
    SCOPED_TRACE(::testing::Message() << "CPI " << cpi);
    boot(options(cpi));
    run_until(4 * kSecond);  // the conversion started at start-up has ended
    Bytes traffic = frame(0x54, {0});
    for (int i = 0; i < 80; ++i) traffic.insert(traffic.end(), test::kIdentityRequest.begin(), test::kIdentityRequest.end());
    host().send(traffic);  // 7 ms of bytes: the reading and the next conversion's start
    run_for(100 * kMillisecond);
    EXPECT_EQ(temperature(), 23.5f) << "the reading made while the bytes streamed";
    expect_clean();
  }
}

TEST_F(Acquisition, AReadingBeginsAConversionTimeAfterTheConversionItReads) {
  // The tick may stand up to 1 ms behind the moment a conversion began. Polled every
  // exchange round the moment each conversion falls due, the reading's reset (its
  // falling edge on PC1, as a probe sees it) comes at least 750 ms after the convert
  // command that started the conversion it reads.
  boot(options(), true);
  const Ds18b20& thermometer = instrument_->board().thermometer;
  const auto last_conversion = [&] {
    Picoseconds at = 0;
    for (const auto& c : thermometer.commands()) at = c.byte == 0x44 ? c.time : at;
    return at;
  };
  for (int reading = 0; reading < 4; ++reading) {
    const Picoseconds started = last_conversion();
    run_until(started + 748 * kMillisecond);
    while (last_conversion() == started && now() < started + 760 * kMillisecond) ASSERT_TRUE(temperature());
  }
  std::vector<Picoseconds> resets;
  for (const Low& low : onewire_lows_) {
    if (low.is_reset()) resets.push_back(low.fell);
  }
  int reads = 0;
  Picoseconds conversion = 0;
  for (const auto& c : thermometer.commands()) {
    if (c.byte == 0x44) conversion = c.time;
    if (c.byte != 0xBE) continue;
    ++reads;
    const auto reset = std::lower_bound(resets.begin(), resets.end(), c.time);
    ASSERT_NE(reset, resets.begin());
    EXPECT_GE(*std::prev(reset) - conversion, 750 * kMillisecond) << "read " << reads;
  }
  EXPECT_EQ(reads, 4);
  expect_clean();
}

TEST_F(Acquisition, TheOneWireLineStaysHighFromPowerOnUntilTheFirstReset) {
  // Set up as an output with its latch still low, the pin would pull the bus low for a
  // moment: something a device may take for the start of a slot.
  boot(options(), true);
  ASSERT_FALSE(onewire_lows_.empty());
  EXPECT_TRUE(onewire_lows_.front().is_reset())
      << "a low of " << (onewire_lows_.front().rose - onewire_lows_.front().fell) / kNanosecond << " ns first";
  expect_clean();
}

TEST_F(Acquisition, RequestsQueuedBehindAReadingAreAllAnsweredInOrder) {
  // While the loop is busy with a reading (about 8 ms with the next conversion's start)
  // the queue keeps what the host sends, up to its 200 bytes: 25 identity requests behind
  // a temperature request are all answered after it, and a byte beyond them is dropped
  // rather than written over one that waits. Three rounds take the queue's positions
  // round its storage and past their wrap.
  boot(options());
  run_until(4 * kSecond);  // the conversion started at start-up has ended
  Bytes expected = frame(0x54, {0x41, 0xBC, 0x00, 0x00});  // 23.5 C
  for (int i = 0; i < 25; ++i) expected.insert(expected.end(), test::kIdentityReply.begin(), test::kIdentityReply.end());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Bytes traffic = frame(0x54, {0});
    for (int i = 0; i < 25; ++i) traffic.insert(traffic.end(), test::kIdentityRequest.begin(), test::kIdentityRequest.end());
    traffic.push_back(0x00);  // the 201st byte behind the temperature request
    (void)host().take_from_chip();
    host().send(traffic);
    run_for(50 * kMillisecond);
    EXPECT_EQ(host().take_from_chip(), expected);
    run_for(800 * kMillisecond);  // the next conversion falls due: the next reading blocks the loop again
  }
  expect_clean();
}

TEST_F(Acquisition, TemperatureBelowZeroIsReadEndToEnd) {
  InstrumentOptions o = options();
  o.board.thermometer.temperature_c = -10.125;
  boot(o);
  run_until(4 * kSecond);  // the conversion started at start-up has ended
  (void)temperature();
  EXPECT_EQ(temperature(), -10.125f);
  expect_clean();
}

TEST_F(Acquisition, TemperatureIsReadAtTheDatasheetsTimingCorners) {
  // Presence 15-60 us after the reset's rise for 60-240 us, a 0 held only 15 us:
  // a driver that sampled presence once at 40 us, or a read slot late, fails here.
  struct Corner {
    double delay_us;
    double width_us;
    double zero_hold_us;
    double cpi;
  };
  for (const Corner c : {Corner{15, 60, 15, 1.0}, Corner{15, 240, 15, 1.0}, Corner{60, 60, 15, 1.0},
                         Corner{60, 240, 15, 1.0}, Corner{15, 60, 15, 3.0}, Corner{60, 240, 15, 3.0}}) {
    SCOPED_TRACE(::testing::Message() << "presence after " << c.delay_us << " us for " << c.width_us << " us, 0 held "
                                      << c.zero_hold_us << " us, CPI " << c.cpi);
    InstrumentOptions o = options(c.cpi);
    o.board.thermometer.presence_delay = static_cast<Picoseconds>(c.delay_us * kMicrosecond);
    o.board.thermometer.presence_width = static_cast<Picoseconds>(c.width_us * kMicrosecond);
    o.board.thermometer.read_zero_hold = static_cast<Picoseconds>(c.zero_hold_us * kMicrosecond);
    o.board.thermometer.temperature_c = -10.125;  // 0xFF5E: zeros and ones in both bytes
    boot(o);
    run_until(4 * kSecond);  // the conversion started at start-up has ended
    EXPECT_EQ(temperature(), -10.125f);
    EXPECT_EQ(instrument_->board().thermometer.presence_pulses(), 3u) << "start-up, the read, the next conversion";
    expect_clean();
  }
}

TEST_F(Acquisition, ADamagedScratchpadIsReadOnceMoreAndTwiceDamagedGivesNaN) {
  // The damaged read carries 23.5625 C: a driver that skipped the CRC would report it.
  boot(options());
  run_until(4 * kSecond);
  Ds18b20& thermometer = instrument_->board().thermometer;
  const auto reads_since = [&, reads = thermometer.scratchpad_reads()] { return thermometer.scratchpad_reads() - reads; };

  thermometer.set_damage_every(2);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(temperature(), 23.5f) << "reading " << i;
    run_for(800 * kMillisecond);
  }
  EXPECT_EQ(thermometer.damaged_reads(), 3u);
  EXPECT_EQ(reads_since(), 4u + 3u) << "each damaged read read once more";

  thermometer.set_damage_every(1);
  const std::uint32_t reads_before_nan = reads_since();
  const auto damaged = temperature();
  ASSERT_TRUE(damaged) << "the host is answered";
  EXPECT_TRUE(std::isnan(*damaged)) << *damaged;
  EXPECT_EQ(reads_since() - reads_before_nan, 2u) << "one retry, not more";

  thermometer.set_damage_every(0);
  run_for(800 * kMillisecond);
  EXPECT_EQ(temperature(), 23.5f) << "the next clean read";
  expect_clean();
}

TEST_F(Acquisition, AThermometerThatAnswersOnlyLaterNeverReportsItsPowerOnValue) {
  // A device silent at start-up that answers later never has its power-on 85 C reported.
  InstrumentOptions o = options();
  o.board.thermometer.answers_from = 4 * kSecond;
  boot(o);
  std::optional<Picoseconds> first_reading;
  while (now() < 7 * kSecond) {
    const auto t = temperature();
    ASSERT_TRUE(t);
    if (!std::isnan(*t)) {
      EXPECT_EQ(*t, 23.5f) << "at " << now() / kMillisecond << " ms";
      if (!first_reading) first_reading = now();
    }
    run_for(100 * kMillisecond);
  }
  ASSERT_TRUE(first_reading) << "no reading once the device answered";
  EXPECT_GE(*first_reading, 4750 * kMillisecond) << "a reading needs a conversion started after the device answered";
  expect_clean();
}

}  // namespace
}  // namespace emu
