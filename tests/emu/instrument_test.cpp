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

namespace emu {
namespace {

using test::Bytes;
using test::frame;
using test::kermit;
constexpr Picoseconds kBooted = 3100 * kMillisecond;  // 2 s + 1 s of start-up waits, then the loop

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
  static InstrumentOptions options() {
    InstrumentOptions o;
    o.elf = FIRMWARE_ELF;
    o.strict = true;
    o.board.sensor.noise_amplitude = 40;
    return o;
  }

  void boot(InstrumentOptions o = options()) {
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

  static inline const Bytes kHeader = {0x55, 0xAA};
  std::unique_ptr<Instrument> instrument_;
  Bytes pending_;
};

const Bytes kIdentityReply = frame(0x50, {'Q', 'Z', '7', '-', '1', '6', '9', '9'});

TEST_F(InstrumentTest, BootsToTheIdentityReplyWithTheChipSetUpAsTheBoardNeedsIt) {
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

TEST_F(InstrumentTest, SetTimeReachesTheSensorModuleAsMicroseconds) {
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

TEST_F(InstrumentTest, TemperatureComesFromTheThermometer) {
  boot();
  run_until(4 * kSecond);  // the conversion started at start-up has ended
  EXPECT_EQ(exchange(frame(0x54, {0})), (Bytes{0x55, 0xAA, 0x54, 0x00, 0x04, 0x41, 0xBC, 0x00, 0x00, 0x25, 0xED}));
  expect_clean();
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

TEST_F(InstrumentTest, EachDataTypeIsWhatTheSensorSentThroughTheAlgorithms) {
  boot();
  ASSERT_TRUE(exchange(frame(0x55, {1})));  // light on the pixels
  run_for(300 * kMillisecond);              // more than ten lit frames
  for (std::uint8_t type = 0; type <= 4; ++type) {
    SCOPED_TRACE(static_cast<int>(type));
    const Bytes set = frame(0x60, {type, 0, 0, 0, 1});  // block length 1
    ASSERT_EQ(exchange(set), set);
    run_for(50 * kMillisecond);
    const auto reply = exchange(frame(0x61, {0}));
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->size(), 1037u);
    const auto got = values_of(*reply);
    // The frames it may stem from: raw and block average (every other frame
    // with block length 1) are sent frames; the moving average is the
    // truncating mean of ten consecutive ones.
    const auto all = sent_frames();
    bool matched = false;
    for (std::size_t k = 0; k < all.size() && !matched; ++k) {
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
      matched = got == expected;
    }
    EXPECT_TRUE(matched);
    EXPECT_EQ(exchange(frame(0x62, {0})), frame(0x62, {type}));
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

void expect_recovery_from(InstrumentTest& t, const Fault& fault) {
  SCOPED_TRACE(fault.name);
  InstrumentOptions o = InstrumentTest::options();
  o.board.sensor.mark_frames = true;  // a torn frame cannot match a sent one
  t.boot(o);
  fault.inject(t);
  t.run_for(100 * kMillisecond);
  EXPECT_TRUE(fault.happened(t));
  t.host().take_from_chip();
  EXPECT_EQ(t.exchange(frame(0x50, {0})), kIdentityReply);
  EXPECT_TRUE(t.raw_frame_is_whole());
  t.expect_clean();
}

bool always(InstrumentTest&) { return true; }

// Each fault on the sensor side, then the next well-formed request is answered
// and the next gated frame is delivered whole.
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
         t.host().send(frame(0x51, {0, 0, 0, 20}));
       },
       always},
  };
  for (const Fault& fault : faults) expect_recovery_from(*this, fault);
}

// Stray bytes on the host link (what an overrun leaves of a request, or line noise
// whose length is not a multiple of 8) must not cut the requests that follow them.
TEST_F(InstrumentTest, RecoversFromEachHostSideFault) {
  const Fault faults[] = {
      {"USART1 overrun", [](InstrumentTest& t) { t.host().send_burst(frame(0x50, {0}), 50 * kNanosecond); },
       [](InstrumentTest& t) { return t.chip().usart1().counters().overruns > 0; }},
      {"noise bytes", [](InstrumentTest& t) { t.host().send_noise(41); }, always},
  };
  for (const Fault& fault : faults) expect_recovery_from(*this, fault);
}

}  // namespace
}  // namespace emu
