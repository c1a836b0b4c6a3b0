// End-to-end tests of the real firmware image on the virtual board, in strict
// mode: host-link exchanges through the USART1 model, the sensor model's
// frames and commands, the thermometer, the shutters, the exposure adjustment
// and recovery from injected faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host_frames.h"
#include "instrument.h"
#include "project_version.h"

namespace emu {
namespace {

using test::Bytes;
using test::frame;
using test::kermit;
using test::kBooted;
using test::kIdentityReply;
using test::kIdentityRequest;

using Values = std::array<std::uint16_t, kSensorValues>;

// The firmware's five-tap Gaussian smoothing, as the host would compute it.
std::vector<std::uint16_t> smoothed(const std::vector<std::uint16_t>& data) {
  double w[5], sum = 0;
  for (int i = -2; i <= 2; ++i) sum += w[i + 2] = std::exp(-(i * i) / (1.5 * 2 * 1.5));
  for (double& x : w) x /= sum;
  std::vector<std::uint16_t> out(data.size());
  const int n = static_cast<int>(data.size());
  for (int i = 0; i < n; ++i) {
    double s = 0, ws = 0;
    for (int j = -2; j <= 2; ++j) {
      if (i + j < 0 || i + j >= n) continue;
      s += data[static_cast<std::size_t>(i + j)] * w[j + 2];
      ws += w[j + 2];
    }
    out[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(std::round(s / ws));
  }
  return out;
}

class InstrumentTest : public ::testing::Test {
 public:
  InstrumentOptions options() const {
    InstrumentOptions o;
    o.elf = FIRMWARE_ELF;
    o.strict = true;
    o.board.sensor.noise_amplitude = 40;
    o.chip.cycles_per_instruction = cycles_per_instruction_;
    return o;
  }

  void boot() { boot(options()); }
  void boot(InstrumentOptions o) {
    instrument_ = std::make_unique<Instrument>(std::move(o));
    instrument_->diagnostics().set_report_stream(stderr);
    std::string error;
    ASSERT_TRUE(instrument_->start(error)) << error;
    run_until(kBooted);
  }
  void run_until(Picoseconds t) {
    ASSERT_TRUE(instrument_->run_until(t)) << instrument_->chip().cpu().halt_reason();
  }
  void run_for(Picoseconds d) { run_until(instrument_->now() + d); }
  HostLink& host() { return instrument_->board().host; }
  SensorModule& sensor() { return instrument_->board().sensor; }
  Stm32h750& chip() { return instrument_->chip(); }

  // Sends a request and waits (virtual time) for the next whole frame from the chip.
  std::optional<Bytes> exchange(const Bytes& request, Picoseconds timeout = 100 * kMillisecond) {
    pending_.clear();
    host().take_from_chip();
    host().send(request);
    return next_frame(timeout);
  }
  std::optional<Bytes> next_frame(Picoseconds timeout = 100 * kMillisecond) {
    const Picoseconds end = instrument_->now() + timeout;
    while (instrument_->now() < end) {
      const Bytes more = host().take_from_chip();
      pending_.insert(pending_.end(), more.begin(), more.end());
      auto start = std::search(pending_.begin(), pending_.end(), kHeader.begin(), kHeader.end());
      if (start == pending_.end() && !pending_.empty() && pending_.back() == 0x55) --start;  // half a header
      pending_.erase(pending_.begin(), start);
      if (pending_.size() >= 5) {
        const std::size_t length = 7 + (std::size_t{pending_[3]} << 8 | pending_[4]);
        if (pending_.size() >= length) {
          Bytes f(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(length));
          pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(length));
          return f;
        }
      }
      if (!instrument_->run_until(instrument_->now() + 100 * kMicrosecond)) break;
    }
    return std::nullopt;
  }

  // The 515 values of a data frame (command 0x61).
  static std::vector<std::uint16_t> values_of(const Bytes& f) {
    std::vector<std::uint16_t> v(515);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint16_t>(f[5 + 2 * i] | f[6 + 2 * i] << 8);
    return v;
  }
  // Values 0..513 of a sensor frame, and value 514 as the firmware holds it (0).
  static std::vector<std::uint16_t> processed(const Values& values) {
    std::vector<std::uint16_t> v(values.begin(), values.end());
    v.push_back(0);
    return v;
  }
  std::vector<std::vector<std::uint16_t>> sent_frames() {
    std::vector<std::vector<std::uint16_t>> all;
    for (const auto& f : sensor().frames()) all.push_back(processed(f.values));
    return all;
  }
  // A requested raw frame is one of the frames the sensor sent, whole.
  bool raw_frame_is_whole() {
    const auto reply = exchange(frame(0x61, {0}));
    if (!reply || reply->size() != 1037) return false;
    const auto all = sent_frames();
    return std::find(all.begin(), all.end(), values_of(*reply)) != all.end();
  }
  void expect_clean() {
    EXPECT_TRUE(instrument_->diagnostics().violations().empty());
    EXPECT_EQ(instrument_->board().thermometer.violation_count(), 0u);
  }

  // A data request and the times that decide which sensor frames may answer it.
  struct DataReply {
    std::vector<std::uint16_t> values;
    Picoseconds request_end = 0;  // the request's last byte reached the chip
    Picoseconds reply_start = 0;  // the reply's first byte left it
  };
  std::optional<DataReply> request_data() {
    const auto reply = exchange(frame(0x61, {0}));
    if (!reply || reply->size() != 1037) return std::nullopt;
    const auto& out = host().from_chip();
    return DataReply{values_of(*reply), host().to_chip().back().time, out[out.size() - reply->size()].time};
  }
  // The sensor frames (indices into sensor().frames()) a data request may have been
  // served from: the `depth` newest that had completed when its last byte came (the
  // loop takes only the newest; the block average with length 1 holds one of the last
  // two), and any that completed before the reply began, each completed after `since`.
  std::vector<std::size_t> frames_of_request(const DataReply& r, Picoseconds since, std::size_t depth) {
    std::vector<std::size_t> belong;
    const auto& sent = sensor().frames();
    std::size_t before_request = 0;
    for (std::size_t k = sent.size(); k-- > 0;) {
      const Picoseconds end = sent[k].last_byte_end;
      if (end > r.reply_start || end <= since) continue;
      if (end <= r.request_end && ++before_request > depth) break;
      belong.push_back(k);
    }
    return belong;
  }

  static inline const Bytes kHeader = {0x55, 0xAA};
  std::unique_ptr<Instrument> instrument_;
  Bytes pending_;

 protected:
  double cycles_per_instruction_ = 1.0;
};

// The same tests on a core at one and at three cycles an instruction.
class InstrumentAtCpi : public InstrumentTest, public ::testing::WithParamInterface<double> {
 protected:
  void SetUp() override { cycles_per_instruction_ = GetParam(); }
};
INSTANTIATE_TEST_SUITE_P(Core, InstrumentAtCpi, ::testing::Values(1.0, 3.0),
                         [](const ::testing::TestParamInfo<double>& p) {
                           return "cpi" + std::to_string(static_cast<int>(p.param));
                         });

TEST_P(InstrumentAtCpi, BootsToTheIdentityReplyWithTheChipSetUpAsTheBoardNeedsIt) {
  boot();
  EXPECT_EQ(exchange(frame(0x50, {0})), kIdentityReply);
  // The module and the get-time reply agree on 20 ms.
  ASSERT_FALSE(sensor().commands().empty());
  EXPECT_EQ(sensor().commands().back().integration_us, 20000u);
  EXPECT_EQ(exchange(frame(0x53, {0})), frame(0x53, {0, 0, 0, 20}));
  // 480 MHz from PLL1, the 1 kHz tick, FMC bank 1 off, PB9 held low.
  EXPECT_EQ(chip().clock().hz(), 480'000'000u);
  EXPECT_EQ(chip().rcc().hclk_hz(), 240'000'000u);
  EXPECT_EQ(chip().usart1().baud(), 120e6 / 130);
  EXPECT_EQ(chip().systick().load(), 479999u);
  EXPECT_FALSE(chip().fmc().bank1_enabled());
  EXPECT_FALSE(chip().gpio(Stm32h750::kPortB).level(9));
  // Exactly EXTI0, DMA1 Stream 0 and USART1 are enabled, at priority 0.
  for (unsigned irq = 0; irq < Nvic::kIrqCount; ++irq) {
    const bool expected = irq == 6 || irq == 11 || irq == 37;
    EXPECT_EQ(chip().nvic().enabled(exception::irq(irq)), expected) << "IRQ " << irq;
    if (expected) {
      EXPECT_EQ(chip().nvic().priority(exception::irq(irq)), 0);
    }
  }
  EXPECT_EQ(chip().nvic().priority(exception::kSysTick), 0xF0);
  expect_clean();
}

// Two boards with the same image, settings and host script give the same bytes at the
// same virtual times, both ways: data frames of a raw and a smoothed type (smoothed
// ahead of the request), pipelined requests that wait on the transmitter's end, a
// temperature reading, noise from the seeded sensor, at several cycles per instruction.
TEST_F(InstrumentTest, SameInputsGiveTheSameBytesAtTheSameVirtualTimes) {
  for (const double cpi : {1.0, 3.0}) {
    std::vector<std::deque<TimedByte>> from_chip, to_chip;
    for (int run = 0; run < 2; ++run) {
      InstrumentOptions o = options();
      o.chip.cycles_per_instruction = cpi;
      boot(o);
      const Picoseconds t0 = instrument_->now();
      host().send_at(t0, frame(0x60, {0x02, 0, 0, 0, 4}));
      for (int i = 0; i < 6; ++i) host().send_at(t0 + (2 + 6 * i) * kMillisecond, frame(0x61, {0}));
      host().send_at(t0 + 40 * kMillisecond, frame(0x60, {0x80, 0, 0, 0, 1}));
      host().send_at(t0 + 45 * kMillisecond, frame(0x54, {0}));
      run_until(t0 + 120 * kMillisecond);
      from_chip.push_back(host().from_chip());
      to_chip.push_back(host().to_chip());
    }
    EXPECT_GT(from_chip[0].size(), 4u * 1037u) << "cpi " << cpi;
    EXPECT_TRUE(from_chip[0] == from_chip[1]) << "cpi " << cpi;
    EXPECT_TRUE(to_chip[0] == to_chip[1]) << "cpi " << cpi;
  }
}

// The serial links modelled per transfer (characters as lazy work, quiet DMA items
// moved at once) and per byte (every character an action of the event queue) give the
// same session: the same bytes both ways on the host link at the same virtual times,
// every exception entered at the same time, and every register the core reads (the
// receive stream's NDTR among them) with the same value at the same time. The session
// has data frames of a raw and a smoothed type, pipelined requests that wait on the
// transmitter's end, an integration-time command to the sensor, a temperature reading,
// noise on the host line, a sensor frame short of bytes, one with bytes beyond its end
// and a glitch on the frame gate; also with the sensor module 2 % off the chip's baud
// rate either way (still read right, but a slower receiver takes each byte after the
// module's stop bit has ended).
TEST_F(InstrumentTest, SerialLinksPerTransferAndPerByteGiveTheSameSession) {
  struct Read {
    std::uint32_t address, value;
    Picoseconds when;
    bool operator==(const Read&) const = default;
  };
  struct Session {
    std::deque<TimedByte> from_chip, to_chip;
    std::vector<std::pair<unsigned, Picoseconds>> exceptions;
    std::vector<Read> reads;
    std::uint64_t sensor_bytes_received = 0;
  };
  const auto record = [&](double cpi, double sensor_rate, bool per_transfer) {
    InstrumentOptions o = options();
    o.chip.cycles_per_instruction = cpi;
    o.chip.serial_per_transfer = per_transfer;
    o.board.sensor.baud *= sensor_rate;
    Session s;
    instrument_ = std::make_unique<Instrument>(std::move(o));
    instrument_->diagnostics().set_report_stream(stderr);
    CortexM7& cpu = chip().cpu();
    cpu.exception_observer = [&, board_rule = std::move(cpu.exception_observer)](unsigned e, Picoseconds t) {
      board_rule(e, t);
      s.exceptions.emplace_back(e, t);
    };
    cpu.register_read_observer = [&](std::uint32_t a, std::uint32_t v, Picoseconds t) { s.reads.push_back({a, v, t}); };
    std::string error;
    EXPECT_TRUE(instrument_->start(error)) << error;
    run_until(kBooted);
    const Picoseconds t0 = instrument_->now();
    FrameFaults short_frame, long_frame;
    short_frame.drop_count = 3;
    short_frame.drop_at = 500;
    long_frame.extra_bytes = 20;
    long_frame.gate_glitch_at = 700;
    sensor().inject_next(short_frame);
    sensor().inject_at(sensor().frames_started() + 2, long_frame);
    host().send_at(t0, frame(0x60, {0x02, 0, 0, 0, 4}));
    for (int i = 0; i < 5; ++i) host().send_at(t0 + (2 + 6 * i) * kMillisecond, frame(0x61, {0}));
    host().send_at(t0 + 33 * kMillisecond, frame(0x51, {0, 0, 0, 25}));
    host().send_at(t0 + 36 * kMillisecond, frame(0x60, {0x80, 0, 0, 0, 1}));
    host().send_at(t0 + 38 * kMillisecond, frame(0x61, {0}));
    host().send_at(t0 + 50 * kMillisecond, frame(0x54, {0}));
    run_until(t0 + 60 * kMillisecond);
    host().send_noise(6);
    host().send(frame(0x61, {0}));
    run_until(t0 + 150 * kMillisecond);
    s.from_chip = host().from_chip();
    s.to_chip = host().to_chip();
    s.sensor_bytes_received = chip().usart2().counters().received;
    return s;
  };
  for (const auto& [cpi, sensor_rate] : {std::pair{1.0, 1.0}, std::pair{3.0, 1.0}, std::pair{1.0, 1.02},
                                         std::pair{1.0, 0.98}}) {
    SCOPED_TRACE(testing::Message() << "sensor at " << sensor_rate << " x 921600 baud");
    const Session lazy = record(cpi, sensor_rate, true);
    const Session per_byte = record(cpi, sensor_rate, false);
    EXPECT_GT(per_byte.from_chip.size(), 5u * 1037u) << "cpi " << cpi;
    EXPECT_GT(per_byte.sensor_bytes_received, 7u * 1032u) << "cpi " << cpi;
    EXPECT_TRUE(lazy.from_chip == per_byte.from_chip) << "cpi " << cpi;
    EXPECT_TRUE(lazy.to_chip == per_byte.to_chip) << "cpi " << cpi;
    EXPECT_EQ(lazy.sensor_bytes_received, per_byte.sensor_bytes_received) << "cpi " << cpi;
    ASSERT_EQ(lazy.exceptions.size(), per_byte.exceptions.size()) << "cpi " << cpi;
    EXPECT_TRUE(lazy.exceptions == per_byte.exceptions) << "cpi " << cpi;
    ASSERT_EQ(lazy.reads.size(), per_byte.reads.size()) << "cpi " << cpi;
    for (std::size_t i = 0; i < lazy.reads.size(); ++i) {
      ASSERT_EQ(lazy.reads[i], per_byte.reads[i])
          << "cpi " << cpi << ", read " << i << " of " << chip().bus().describe(per_byte.reads[i].address);
    }
  }
}

TEST_F(InstrumentTest, StartUpWritesTheAxiTarget7RegisterOnlyOnEarlySilicon) {
  for (const auto& [rev_id, writes] : {std::pair{0x1003, 1u}, std::pair{0x2003, 0u}}) {
    InstrumentOptions o = options();
    o.chip.rev_id = static_cast<std::uint16_t>(rev_id);
    boot(o);
    EXPECT_EQ(chip().axi().targ7_writes(), writes) << std::hex << rev_id;
    EXPECT_EQ(chip().axi().targ7_fn_mod(), writes);
    EXPECT_EQ(exchange(frame(0x50, {0})), kIdentityReply);
    expect_clean();
  }
}

TEST_P(InstrumentAtCpi, SetTimeReachesTheSensorModuleAsMicroseconds) {
  boot();
  const Bytes request = frame(0x51, {0, 0, 0, 25});
  EXPECT_EQ(exchange(request), request);
  EXPECT_EQ(sensor().commands().back().integration_us, 25000u);  // 00 00 61 A8 on the line
  EXPECT_EQ(exchange(frame(0x53, {0})), frame(0x53, {0, 0, 0, 25}));
  // The module's frames follow the new time.
  run_for(200 * kMillisecond);
  EXPECT_EQ(sensor().frames().back().integration_us, 25000u);
  expect_clean();
}

// Above and below 0 C: the sign of the 12-bit register reaches the float.
TEST_P(InstrumentAtCpi, TemperatureComesFromTheThermometer) {
  struct Reading {
    double celsius;
    Bytes reply;
  };
  for (const Reading& r : {Reading{23.5, {0x55, 0xAA, 0x54, 0x00, 0x04, 0x41, 0xBC, 0x00, 0x00, 0x25, 0xED}},
                           Reading{-0.5, frame(0x54, {0xBF, 0x00, 0x00, 0x00})},
                           Reading{-10.0625, frame(0x54, {0xC1, 0x21, 0x00, 0x00})}}) {
    SCOPED_TRACE(r.celsius);
    InstrumentOptions o = options();
    o.board.thermometer.temperature_c = r.celsius;
    boot(o);
    run_until(4 * kSecond);  // the conversion started at start-up has ended
    EXPECT_EQ(exchange(frame(0x54, {0})), r.reply);
    expect_clean();
  }
}

TEST_F(InstrumentTest, AnAbsentThermometerReadsAsNaN) {
  InstrumentOptions o = options();
  o.board.thermometer.absent = true;
  boot(o);
  run_until(4 * kSecond);
  EXPECT_EQ(exchange(frame(0x54, {0})), frame(0x54, {0x7F, 0xC0, 0x00, 0x00}));
  expect_clean();
}

TEST_F(InstrumentTest, ShutterCommandsDriveTheirPins) {
  boot();
  auto& board = instrument_->board();
  EXPECT_FALSE(board.shutter1.is_open());
  EXPECT_FALSE(board.shutter2.is_open());
  struct Step {
    std::uint8_t command, shutter;
    bool open1, open2;
  };
  for (const Step& s : {Step{0x55, 1, true, false}, Step{0x55, 2, true, true}, Step{0x56, 1, false, true},
                        Step{0x55, 3, false, true}, Step{0x56, 2, false, false}}) {
    const Bytes request = frame(s.command, {s.shutter});
    EXPECT_EQ(exchange(request), request);
    EXPECT_EQ(board.shutter1.is_open(), s.open1);
    EXPECT_EQ(board.shutter2.is_open(), s.open2);
  }
  expect_clean();
}

// Each type answers with the sensor frames of its request: sent after the set command,
// the newest when the request came (the last two for the block average of length 1,
// the last ten for the moving average), so a buffer left over from before is caught.
TEST_P(InstrumentAtCpi, EachDataTypeIsWhatTheSensorSentThroughTheAlgorithms) {
  boot();
  ASSERT_TRUE(exchange(frame(0x55, {1})));  // light on the pixels
  run_for(300 * kMillisecond);              // more than ten lit frames
  for (std::uint8_t type = 0; type <= 4; ++type) {
    SCOPED_TRACE(static_cast<int>(type));
    const Bytes set = frame(0x60, {type, 0, 0, 0, 1});  // block length 1
    ASSERT_EQ(exchange(set), set);
    const Picoseconds set_at = host().to_chip().back().time;
    run_for(70 * kMillisecond);  // three frames at 20 ms
    const auto reply = request_data();
    ASSERT_TRUE(reply);
    const bool average = type == 1 || type == 3;
    // The moving average's ten frames need not all follow the set command; its newest does.
    const auto candidates = frames_of_request(*reply, set_at, average ? 2 : 1);
    ASSERT_FALSE(candidates.empty()) << "no sensor frame completed between the set command and the request";
    const auto all = sent_frames();
    bool matched = false;
    for (const std::size_t k : candidates) {
      std::vector<std::uint16_t> expected = all[k];
      if (type == 4) {
        if (k < 9) continue;
        for (std::size_t j = 0; j < expected.size(); ++j) {
          unsigned sum = 0;
          for (std::size_t r = k - 9; r <= k; ++r) sum += all[r][j] / 10u;
          expected[j] = static_cast<std::uint16_t>(sum);
        }
      }
      if (type == 2 || type == 3) expected = smoothed(expected);
      matched = matched || reply->values == expected;
    }
    EXPECT_TRUE(matched) << "the data frame is not made of the sensor frames of its request";
    EXPECT_EQ(exchange(frame(0x62, {0})), frame(0x62, {type}));
  }
  expect_clean();
}

// Requests sent back to back are answered back to back: each data frame waits for the
// one before it, asleep, and goes out once that transfer has completed, not at the next
// tick, which would leave up to 1 ms of idle line between them.
TEST_P(InstrumentAtCpi, PipelinedRequestsAreAnsweredBackToBack) {
  boot();
  constexpr std::size_t kReplies = 6, kReplyBytes = 1037;
  Bytes requests;
  for (std::size_t i = 0; i < kReplies; ++i) {
    const Bytes request = frame(0x61, {0});
    requests.insert(requests.end(), request.begin(), request.end());
  }
  const std::size_t before = host().from_chip().size();
  const Picoseconds idle_before = chip().cpu().idle_time();
  host().send(requests);
  const Picoseconds session = kReplies * 12 * kMillisecond;
  run_for(session);
  EXPECT_GT(chip().cpu().idle_time() - idle_before, session * 9 / 10) << "the core sleeps while the replies go out";
  const auto& out = host().from_chip();
  ASSERT_EQ(out.size() - before, kReplies * kReplyBytes);
  for (std::size_t k = 1; k < kReplies; ++k) {
    const std::size_t first = before + k * kReplyBytes;
    // A byte time (10.8 us) and the packing of the next frame.
    EXPECT_LE(out[first].time - out[first - 1].time, 100 * kMicrosecond) << "reply " << k + 1;
  }
  expect_clean();
}

TEST_F(InstrumentTest, SetDataTypeWithTheRequestBitGivesTheReplyAndAFrame) {
  boot();
  const Bytes set = frame(0x60, {0x80, 0, 0, 0, 1});
  EXPECT_EQ(exchange(set), set);
  const auto data = next_frame();
  ASSERT_TRUE(data);
  EXPECT_EQ((*data)[2], 0x61);
  EXPECT_EQ(data->size(), 1037u);
  expect_clean();
}

TEST_F(InstrumentTest, ExposureAdjustmentSettlesWithThePeakInTheWindow) {
  boot();
  ASSERT_TRUE(exchange(frame(0x55, {1})));
  const Bytes start = frame(0x52, {0});
  EXPECT_EQ(exchange(start), start);
  for (int i = 0; i < 300 && chip().read_u32("mode") != 1u; ++i) run_for(100 * kMillisecond);
  ASSERT_EQ(chip().read_u32("mode"), 1u);
  const std::uint32_t ms = chip().read_u32("shutter_time").value_or(0);
  EXPECT_NE(ms, 20u);  // at least one step was made
  EXPECT_EQ(sensor().integration_us(), ms * 1000);
  // The module's frame at that time, without noise, peaks in 56032..58981.
  const Values v = sensor().expected_values(0, ms * 1000, true);
  const std::uint16_t peak = *std::max_element(v.begin(), v.end());
  EXPECT_GE(peak + 40, 56032);
  EXPECT_LE(peak, 58981 + 40);
  expect_clean();
}

struct Fault {
  const char* name;
  void (*inject)(InstrumentTest&);
  bool (*happened)(InstrumentTest&);
};

// With `frames_whole_throughout`, every frame requested while the board recovers is one
// the sensor sent, whole: a frame the fault tore is never delivered.
void expect_recovery_from(InstrumentTest& t, const Fault& fault, bool frames_whole_throughout = false) {
  SCOPED_TRACE(fault.name);
  InstrumentOptions o = t.options();
  o.board.sensor.mark_frames = true;  // a torn frame cannot match a sent one
  t.boot(o);
  fault.inject(t);
  const Picoseconds recovered_by = t.instrument_->now() + 100 * kMillisecond;
  while (frames_whole_throughout && t.instrument_->now() < recovered_by) {
    EXPECT_TRUE(t.raw_frame_is_whole()) << "at " << t.instrument_->now() / kMicrosecond << " us";
  }
  if (t.instrument_->now() < recovered_by) t.run_until(recovered_by);
  EXPECT_TRUE(fault.happened(t));
  t.host().take_from_chip();
  EXPECT_EQ(t.exchange(frame(0x50, {0})), kIdentityReply);
  EXPECT_TRUE(t.raw_frame_is_whole());
  t.expect_clean();
}

bool always(InstrumentTest&) { return true; }

// Each fault on the sensor side: no frame it tore is delivered, then the next
// well-formed request is answered and the next gated frame is delivered whole.
TEST_F(InstrumentTest, RecoversFromEachSensorSideFault) {
  const Fault faults[] = {
      {"DMA error on the sensor stream", [](InstrumentTest& t) { t.chip().dma(1).inject_transfer_error(0); },
       [](InstrumentTest& t) { return !t.chip().dma(1).transfer_error_pending(0); }},
      {"short frame",
       [](InstrumentTest& t) {
         FrameFaults f;
         f.drop_count = 100;
         f.drop_at = 500;
         t.sensor().inject_next(f);
       },
       always},
      {"gate glitch",
       [](InstrumentTest& t) {
         FrameFaults f;
         f.gate_glitch_at = 300;
         t.sensor().inject_next(f);
       },
       always},
      {"command during a frame",
       [](InstrumentTest& t) {
         while (t.sensor().frames().empty() || t.instrument_->now() < t.sensor().frames().back().first_byte_start)
           t.run_for(100 * kMicrosecond);
         t.run_for(3 * kMillisecond);
         (void)t.exchange(frame(0x51, {0, 0, 0, 20}));  // its echo taken
       },
       always},
  };
  for (const Fault& fault : faults) expect_recovery_from(*this, fault, true);
}

// An integration-time command that goes out as a frame completes reaches the module
// whole: the completion leaves USART2 enabled until the command is out. The command
// (4 bytes, 43 us) is sent at several moments round the completion.
TEST_F(InstrumentTest, ACommandGoingOutAsAFrameCompletesReachesTheModuleWhole) {
  boot();
  const Bytes set = frame(0x51, {0, 0, 0, 20});  // the time the module has: frames stay 20 ms apart
  const Picoseconds request_time = static_cast<Picoseconds>(set.size()) * host().byte_time();
  for (int k = 0; k < 8; ++k) {
    SCOPED_TRACE(k);
    const std::uint32_t frames = sensor().frames_started();
    while (sensor().frames_started() == frames) run_for(100 * kMicrosecond);
    const Picoseconds completes = sensor().frames().back().last_byte_end;
    const std::size_t commands = sensor().commands().size();
    host().send_at(completes - request_time - (10 + 10 * k) * kMicrosecond, set);
    run_until(completes + 5 * kMillisecond);
    ASSERT_EQ(sensor().commands().size(), commands + 1) << "the command was cut";
    EXPECT_EQ(sensor().commands().back().integration_us, 20000u);
  }
  expect_clean();
}

// The largest request the host link holds, 193 payload bytes (200 with its frame), is
// answered; one byte more can never fit and is dropped at its header, and the request
// right behind it is answered.
TEST_F(InstrumentTest, TheLargestRequestThatFitsIsAnsweredAndOneByteMoreIsDropped) {
  boot();
  EXPECT_EQ(exchange(frame(0x50, Bytes(193, 0))), kIdentityReply);
  Bytes oversized_then_identity = frame(0x50, Bytes(194, 0));
  oversized_then_identity.insert(oversized_then_identity.end(), kIdentityRequest.begin(), kIdentityRequest.end());
  EXPECT_EQ(exchange(oversized_then_identity), kIdentityReply);
  EXPECT_EQ(next_frame(20 * kMillisecond), std::nullopt) << "the oversized request got a reply";
  expect_clean();
}

// Stray bytes on the host link (what an overrun leaves of a request, or line noise
// whose length is not a multiple of 8) must not cut the requests that follow them, and
// a reply whose transfer met a bus error must not hold the transmitter for good.
TEST_P(InstrumentAtCpi, RecoversFromEachHostSideFault) {
  const Fault faults[] = {
      {"USART1 overrun", [](InstrumentTest& t) { t.host().send_burst(frame(0x50, {0}), 50 * kNanosecond); },
       [](InstrumentTest& t) { return t.chip().usart1().counters().overruns > 0; }},
      {"noise bytes", [](InstrumentTest& t) { t.host().send_noise(41); }, always},
      {"DMA error on the host stream, under a reply",
       [](InstrumentTest& t) {
         t.chip().dma(2).inject_transfer_error(7);
         t.host().send(frame(0x50, {0}));
       },
       [](InstrumentTest& t) { return !t.chip().dma(2).transfer_error_pending(7); }},
  };
  for (const Fault& fault : faults) expect_recovery_from(*this, fault);
}

// The frame-with-state request on the real image. Sequence numbers count the frames
// the firmware received; the sensor model numbers the frames it sent. With every
// frame delivered the two differ by a constant (the frames sent before the firmware
// armed its reception), and the state's numbers name the frames the values hold.
struct StateReply {
  std::uint8_t data_type, mode, shutters, block_length, block_fill;
  std::uint32_t sequence, block_completed_at, integration_time_ms, frames_received;
  std::vector<std::uint16_t> values;
};

std::uint32_t be32_at(const Bytes& b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

std::optional<StateReply> state_reply(InstrumentTest& t) {
  const auto reply = t.exchange(frame(0x64, {0}));
  if (!reply || reply->size() != 1054 + 7 || (*reply)[2] != 0x64 || (*reply)[5] != 1) return std::nullopt;
  const Bytes& r = *reply;
  StateReply s{r[6], r[7], r[8], r[9], r[10], be32_at(r, 13), be32_at(r, 17), be32_at(r, 21), be32_at(r, 25), {}};
  for (std::size_t i = 0; i < 515; ++i) s.values.push_back(static_cast<std::uint16_t>(r[29 + 2 * i] | r[30 + 2 * i] << 8));
  return s;
}

// The sensor model's sequence of the frame whose values these are, if it sent one.
std::optional<std::uint32_t> sensor_sequence_of(InstrumentTest& t, const std::vector<std::uint16_t>& values) {
  for (const auto& f : t.sensor().frames()) {
    if (InstrumentTest::processed(f.values) == values) return f.sequence;
  }
  return std::nullopt;
}

TEST_F(InstrumentTest, FrameWithStateNamesTheSensorFrameItsValuesHold) {
  boot();
  ASSERT_TRUE(exchange(frame(0x55, {1})));
  std::optional<std::int64_t> offset;
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    run_for((7 + 5 * i) * kMillisecond);  // requests at varied phases of the 20 ms frames
    const auto got = state_reply(*this);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data_type, 0);
    EXPECT_EQ(got->mode, 1);
    EXPECT_EQ(got->shutters, 0x01);
    EXPECT_EQ(got->integration_time_ms, 20u);
    EXPECT_EQ(got->block_length, 1);
    const auto q = sensor_sequence_of(*this, got->values);
    ASSERT_TRUE(q) << "the values are one frame the sensor sent, whole";
    const std::int64_t d = std::int64_t{*q} - std::int64_t{got->sequence};
    if (!offset) offset = d;
    EXPECT_EQ(d, *offset) << "no frame lost or counted twice";
    // Frames received counts every frame whose last byte had arrived; the reply
    // goes out within the frame after the one it holds.
    EXPECT_GE(got->frames_received, got->sequence);
    EXPECT_LE(got->frames_received, got->sequence + 1);
  }
  expect_clean();
}

// The sensor model's sequence less the firmware's, from a raw frame with its state,
// after the data type is set to raw with `block_length` (constant while every frame
// is delivered).
std::optional<std::int64_t> sequence_offset(InstrumentTest& t, std::uint8_t block_length) {
  const Bytes raw = frame(0x60, {0, 0, 0, 0, block_length});
  if (t.exchange(raw) != raw) return std::nullopt;
  t.run_for(50 * kMillisecond);
  const auto first = state_reply(t);
  if (!first) return std::nullopt;
  const auto q = sensor_sequence_of(t, first->values);
  if (!q) return std::nullopt;
  return std::int64_t{*q} - first->sequence;
}

// Each averaged type with its state holds its rule applied to the sensor frames up to
// the one it names: the block average (plain and smoothed, block length 4) over the
// `fill` frames it holds, through the frame that only restarts the count; the moving
// average over ten, with block length 1, where every other frame restarts the block.
// Whole blocks keep coming, and frames received counts every frame that had completed
// when the request came, named in the values or not.
TEST_F(InstrumentTest, AveragesWithStateAreTheirRuleAppliedToTheFramesTheyName) {
  struct Case {
    std::uint8_t type, block_length;
  };
  for (const Case c : {Case{1, 4}, Case{3, 4}, Case{4, 1}}) {
    SCOPED_TRACE(static_cast<int>(c.type));
    boot();
    ASSERT_TRUE(exchange(frame(0x55, {1})));
    const auto offset = sequence_offset(*this, c.block_length);
    ASSERT_TRUE(offset);
    const Bytes set = frame(0x60, {c.type, 0, 0, 0, c.block_length});
    ASSERT_EQ(exchange(set), set);
    run_for(200 * kMillisecond);  // ten frames
    int whole = 0;
    for (int i = 0; i < 16; ++i) {
      SCOPED_TRACE(i);
      run_for((3 + 5 * (i % 4)) * kMillisecond);  // requests at varied phases of the 20 ms frames
      const auto got = state_reply(*this);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->data_type, c.type);
      const std::size_t count = c.type == 4 ? 10 : got->block_fill;
      ASSERT_GE(count, 1u);
      ASSERT_LE(got->block_fill, c.block_length);
      const std::int64_t last = got->sequence + *offset;
      std::vector<std::uint32_t> average(515, 0);
      std::size_t used = 0;
      std::int64_t completed_before_request = 0;
      for (const auto& f : sensor().frames()) {
        if (f.last_byte_end <= host().to_chip().back().time) completed_before_request = f.sequence;
        if (f.sequence + std::int64_t(count) <= last || f.sequence > last) continue;
        const auto v = processed(f.values);
        for (std::size_t j = 0; j < v.size(); ++j)
          average[j] = c.type == 4 ? average[j] + v[j] / 10u : (used * average[j] + v[j]) / (used + 1);
        ++used;
      }
      ASSERT_EQ(used, count);
      std::vector<std::uint16_t> expected(average.begin(), average.end());
      if (c.type == 3) expected = smoothed(expected);
      EXPECT_EQ(got->values, expected);
      EXPECT_GE(std::int64_t{got->frames_received}, completed_before_request - *offset);
      whole += c.type != 4 && got->block_fill == c.block_length && got->sequence == got->block_completed_at;
    }
    if (c.type != 4) {
      EXPECT_GE(whole, 2) << "whole blocks keep coming";
    }
    expect_clean();
  }
}

TEST_F(InstrumentTest, FirmwareVersionIsTheProjectsVersionAndBuild) {
  boot();
  const auto reply = exchange(frame(0x65, {0}));
  ASSERT_TRUE(reply);
  ASSERT_GE(reply->size(), 8u);
  ASSERT_LE(reply->size(), 64u + 7u);
  const std::string text(reply->begin() + 5, reply->end() - 2);
  EXPECT_EQ(*reply, frame(0x65, Bytes(text.begin(), text.end()))) << "one intact frame";
  // The image's build description is its own (it may be built from another commit
  // than this test), so only its form is checked.
  const std::string head = std::string("version=") + PROJECT_VERSION_TEXT + ";build=";
  EXPECT_EQ(text.substr(0, head.size()), head);
  EXPECT_GT(text.size(), head.size());
  for (const char c : text) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << int{c};
  EXPECT_EQ(exchange(frame(0x50, {0})), kIdentityReply);
  expect_clean();
}

}  // namespace
}  // namespace emu
