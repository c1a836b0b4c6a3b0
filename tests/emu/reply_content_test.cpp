// What a data reply holds, wherever its request falls against the loop's work on a
// sensor frame, on the real image in strict mode. Requests are placed at 1 us steps
// from before a frame's completion (the end of its last stop bit on PA3) to after the
// loop has processed it, one request per frame; each reply must hold exactly the
// frames that had completed when the request ended (its last stop bit on PA10):
// none older, none newer. The chip reads a request for a few microseconds after its
// last stop bit, so a frame that completes within kDecodeAllowance after it may be
// served with it. Expected values come from the sensor model's frames through a
// reference formulation of each data type: raw, block average, both smoothed, moving
// average. Cases: every type as a frame (0x61) and as a frame with its state (0x64),
// and type changes placed the same way: a set-data-type with the request bit, and a
// set-data-type followed at once by a frame with its state. Every reply's CRC, which
// the firmware writes after the transmit stream has started, must be right.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "host_frames.h"
#include "instrument.h"
#include "smoothing_reference.h"

namespace emu {
namespace {

using test::Bytes;
using test::frame;
using test::kBooted;
using Values = std::vector<std::uint16_t>;

constexpr std::uint8_t kBlockLength = 3;
constexpr Picoseconds kDecodeAllowance = 10 * kMicrosecond;
constexpr std::size_t kPixels = 515;
constexpr std::size_t kStateBytes = 24;

struct Case {
  std::string name;
  Bytes request;
  std::uint8_t reply_command;
  std::uint8_t type;             // the data type the reply must carry
  std::uint8_t selected_before;  // the type selected when the request comes
};

enum class Group { kFrame, kFrameWithState, kTypeChange };

std::vector<Case> cases(Group group) {
  std::vector<Case> all;
  if (group != Group::kTypeChange) {
    const std::uint8_t command = group == Group::kFrame ? 0x61 : 0x64;
    for (std::uint8_t t = 0; t <= 4; ++t)
      all.push_back({"type " + std::to_string(t) + ", command " + std::to_string(command), frame(command, {0}),
                     command, t, t});
    return all;
  }
  // The type selected while the frame was taken is another one than the reply's.
  const std::uint8_t changes[][2] = {{0, 3}, {3, 2}, {2, 4}, {4, 1}, {1, 0}};
  for (const auto& [from, to] : changes) {
    const std::string name = "type " + std::to_string(from) + " to " + std::to_string(to);
    all.push_back({name + ", 0x60 with the request bit",
                   frame(0x60, {static_cast<std::uint8_t>(to | 0x80), 0, 0, 0, kBlockLength}), 0x61, to, from});
    Bytes set_then_state = frame(0x60, {to, 0, 0, 0, kBlockLength});
    const Bytes state = frame(0x64, {0});
    set_then_state.insert(set_then_state.end(), state.begin(), state.end());
    all.push_back({name + ", 0x60 then 0x64", set_then_state, 0x64, to, from});
  }
  return all;
}

class ReplyContent : public ::testing::TestWithParam<std::tuple<double, Group>> {
 protected:
  void SetUp() override {
    InstrumentOptions o;
    o.elf = FIRMWARE_ELF;
    o.strict = true;
    o.chip.cycles_per_instruction = std::get<0>(GetParam());
    o.board.sensor.noise_amplitude = 40;  // every frame differs from the one before
    o.board.sensor.history_limit = 64;
    instrument_ = std::make_unique<Instrument>(std::move(o));
    instrument_->diagnostics().set_report_stream(stderr);
    std::string error;
    ASSERT_TRUE(instrument_->start(error)) << error;
    run_until(kBooted);
    ASSERT_TRUE(exchange(frame(0x55, {1})));  // light on the pixels
    // Block length 0 empties the block's count; the first frame after the next set
    // command starts a block.
    ASSERT_TRUE(exchange(frame(0x60, {0, 0, 0, 0, 0})));
    run_for(30 * kMillisecond);
    ASSERT_TRUE(exchange(frame(0x60, {0, 0, 0, 0, kBlockLength})));
    block_start_ = next_completion_after(host().to_chip().back().time);
    run_for(250 * kMillisecond);  // more than ten frames into the moving average
    learn_count_offset();
  }

  void run_until(Picoseconds t) { ASSERT_TRUE(instrument_->run_until(t)) << instrument_->chip().cpu().halt_reason(); }
  void run_for(Picoseconds d) { run_until(instrument_->now() + d); }
  Picoseconds now() const { return instrument_->now(); }
  HostLink& host() { return instrument_->board().host; }
  SensorModule& sensor() { return instrument_->board().sensor; }

  // The frames the chip sent from now until `reply_command`'s frame is whole.
  std::optional<Bytes> reply_to(std::uint8_t reply_command, Picoseconds timeout = 50 * kMillisecond) {
    Bytes got;
    const Picoseconds end = now() + timeout;
    while (now() < end) {
      const Bytes more = host().take_from_chip();
      got.insert(got.end(), more.begin(), more.end());
      while (got.size() >= 5) {
        const std::size_t length = 7 + (std::size_t{got[3]} << 8 | got[4]);
        if (got.size() < length) break;
        if (got[2] == reply_command) return Bytes(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(length));
        got.erase(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(length));
      }
      if (!instrument_->run_until(now() + 50 * kMicrosecond)) break;
    }
    return std::nullopt;
  }
  std::optional<Bytes> exchange(const Bytes& request) {
    host().take_from_chip();
    host().send(request);
    return reply_to(request[2]);
  }

  // The sensor model's sequence of the first frame completing after `t`.
  std::uint32_t next_completion_after(Picoseconds t) {
    for (;;) {
      for (const auto& f : sensor().frames()) {
        if (f.last_byte_end > t) return f.sequence;
      }
      run_for(1 * kMillisecond);
    }
  }

  // The firmware counts the frames it received, the model the frames it sent.
  void learn_count_offset() {
    const auto reply = exchange(frame(0x64, {0}));
    ASSERT_TRUE(reply && reply->size() == 7 + kStateBytes + 2 * kPixels);
    const std::uint32_t sequence = be32(*reply, 5 + 8);
    const Values values = values_of(*reply, 5 + kStateBytes);
    for (const auto& f : sensor().frames()) {
      if (processed(f.sequence) == values) count_offset_ = static_cast<std::int64_t>(f.sequence) - sequence;
    }
    ASSERT_TRUE(count_offset_) << "a raw frame with its state holds a frame the sensor sent";
  }

  // --- the reference formulation of each data type, from the model's frames ------
  Values processed(std::uint32_t sequence) {
    for (const auto& f : sensor().frames()) {
      if (f.sequence == sequence) {
        Values v(f.values.begin(), f.values.end());
        v.push_back(0);  // value 514: not sent by the sensor
        return v;
      }
    }
    ADD_FAILURE() << "frame " << sequence << " is no longer in the model's history";
    return Values(kPixels, 0);
  }
  // Frames of a cycle of kBlockLength + 1: the first kBlockLength build the running
  // mean, the last only restarts the count.
  bool enters_block(std::uint32_t sequence) const {
    return sequence >= block_start_ && (sequence - block_start_) % (kBlockLength + 1) < kBlockLength;
  }
  std::uint32_t block_newest(std::uint32_t newest) const {
    while (!enters_block(newest)) --newest;
    return newest;
  }
  Values block_average(std::uint32_t newest) {
    const std::uint32_t last = block_newest(newest);
    const std::uint32_t first = last - (last - block_start_) % (kBlockLength + 1);
    std::vector<std::uint32_t> mean(kPixels, 0);
    for (std::uint32_t s = first, n = 0; s <= last; ++s, ++n) {
      const Values v = processed(s);
      for (std::size_t j = 0; j < kPixels; ++j) mean[j] = (n * mean[j] + v[j]) / (n + 1);
    }
    return Values(mean.begin(), mean.end());
  }
  Values moving_average(std::uint32_t newest) {
    Values sum(kPixels, 0);
    for (std::uint32_t s = newest - 9; s <= newest; ++s) {
      const Values v = processed(s);
      for (std::size_t j = 0; j < kPixels; ++j) sum[j] = static_cast<std::uint16_t>(sum[j] + v[j] / 10);
    }
    return sum;
  }
  static Values smoothed(const Values& v) {
    Values out(v.size());
    reference::smoothing(v.data(), out.data(), static_cast<int>(v.size()));
    return out;
  }
  Values expected(std::uint8_t type, std::uint32_t newest) {
    switch (type) {
      case 0: return processed(newest);
      case 1: return block_average(newest);
      case 2: return smoothed(processed(newest));
      case 3: return smoothed(block_average(newest));
      default: return moving_average(newest);
    }
  }
  // The firmware's count of the newest frame the values of `type` hold.
  std::uint32_t state_sequence(std::uint8_t type, std::uint32_t newest) const {
    const std::uint32_t s = type == 1 || type == 3 ? block_newest(newest) : newest;
    return static_cast<std::uint32_t>(static_cast<std::int64_t>(s) - *count_offset_);
  }

  static std::uint32_t be32(const Bytes& b, std::size_t at) {
    return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
  }
  static Values values_of(const Bytes& reply, std::size_t at) {
    Values v(kPixels);
    for (std::size_t i = 0; i < kPixels; ++i) v[i] = static_cast<std::uint16_t>(reply[at + 2 * i] | reply[at + 2 * i + 1] << 8);
    return v;
  }

  // --- placement ---------------------------------------------------------------
  struct Placed {
    std::uint32_t sequence;  // the frame placed against
    std::int64_t offset;     // request end minus that frame's completion
    Bytes reply;
  };
  // Sends `request` to end `offset` from the completion of the next frame far enough
  // ahead, and waits for the reply `reply_command`.
  std::optional<Placed> place(const Bytes& request, std::uint8_t reply_command, std::int64_t offset) {
    const auto line = static_cast<std::int64_t>(request.size() * host().byte_time());
    for (;;) {
      const auto& f = sensor().frames().back();
      const std::int64_t send_at = static_cast<std::int64_t>(f.last_byte_end) + offset - line;
      if (f.sequence != last_placed_ && send_at > static_cast<std::int64_t>(now() + 50 * kMicrosecond)) {
        last_placed_ = f.sequence;
        host().take_from_chip();
        host().send_at(static_cast<Picoseconds>(send_at), request);
        auto reply = reply_to(reply_command, 60 * kMillisecond);
        if (!reply) return std::nullopt;
        const auto request_end = static_cast<std::int64_t>(host().to_chip().back().time);
        return Placed{f.sequence, request_end - static_cast<std::int64_t>(f.last_byte_end), *reply};
      }
      run_for(100 * kMicrosecond);
    }
  }

  // The newest frame a reply may hold, given where its request ended; two when the
  // frame completed within the decode allowance after the request.
  // A request ending at the very instant of the completion may count it either way.
  std::vector<std::uint32_t> allowed_newest(const Placed& p) const {
    if (p.offset > 0) return {p.sequence};
    if (-p.offset <= static_cast<std::int64_t>(kDecodeAllowance)) return {p.sequence - 1, p.sequence};
    return {p.sequence - 1};
  }

  // Whether the reply holds one of the allowed contents; records a failure if not.
  bool check(const Case& c, const Placed& p) {
    const Bytes& r = p.reply;
    const bool with_state = c.reply_command == 0x64;
    const std::size_t values_at = 5 + (with_state ? kStateBytes : 0);
    if (r.size() != values_at + 2 * kPixels + 2) {
      ADD_FAILURE() << c.name << ": a reply of " << r.size() << " bytes";
      return false;
    }
    // The CRC goes in after the transmit stream has started: it must be there in time.
    const Bytes payload(r.begin() + 5, r.end() - 2);
    if (r[r.size() - 2] != test::kermit(payload) >> 8 || r[r.size() - 1] != (test::kermit(payload) & 0xFF)) {
      ADD_FAILURE() << c.name << ": a reply with a wrong CRC, request ending " << static_cast<double>(p.offset) / 1e6
                    << " us from the completion";
      return false;
    }
    const Values got = values_of(r, values_at);
    for (const std::uint32_t newest : allowed_newest(p)) {
      if (got != expected(c.type, newest)) continue;
      if (!with_state) return true;
      const bool state_agrees = r[5 + 1] == c.type && be32(r, 5 + 8) == state_sequence(c.type, newest);
      EXPECT_TRUE(state_agrees) << c.name << ": the state names type " << int{r[5 + 1]} << " and frame "
                                << be32(r, 5 + 8) << " for values of type " << int{c.type} << ", frame "
                                << state_sequence(c.type, newest);
      return state_agrees;
    }
    std::string held = "none of the frames around it";
    for (std::uint32_t s = p.sequence - 2; s <= p.sequence + 1; ++s) {
      if (got == expected(c.type, s)) held = "frame " + std::to_string(s);
    }
    ADD_FAILURE() << c.name << ": request ending " << static_cast<double>(p.offset) / 1e6
                  << " us from the completion of frame " << p.sequence << " holds " << held;
    return false;
  }

  std::unique_ptr<Instrument> instrument_;
  std::uint32_t block_start_ = 0;
  std::optional<std::int64_t> count_offset_;
  std::optional<std::uint32_t> last_placed_;
};

// From shortly before the completion to past the processing of its frame (averaging,
// smoothing, and the reply's packing), at 1 us steps.
TEST_P(ReplyContent, EveryReplyHoldsTheFramesCompletedBeforeItsRequestAndNoLaterOne) {
  const auto [cpi, group] = GetParam();
  const auto from = static_cast<std::int64_t>(-20 * cpi) * static_cast<std::int64_t>(kMicrosecond);
  const auto to = static_cast<std::int64_t>(80 * cpi) * static_cast<std::int64_t>(kMicrosecond);
  for (const Case& c : cases(group)) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(exchange(frame(0x60, {c.selected_before, 0, 0, 0, kBlockLength})));
    int failures = 0;
    for (std::int64_t offset = from; offset <= to && failures < 5; offset += kMicrosecond) {
      const auto placed = place(c.request, c.reply_command, offset);
      ASSERT_TRUE(placed) << "no reply to the request ending " << offset / 1e6 << " us from the completion";
      if (!check(c, *placed)) ++failures;
      if (c.type != c.selected_before) {
        ASSERT_TRUE(exchange(frame(0x60, {c.selected_before, 0, 0, 0, kBlockLength})));
      }
    }
  }
  EXPECT_TRUE(instrument_->diagnostics().violations().empty());
}

std::string name_of(const ::testing::TestParamInfo<std::tuple<double, Group>>& p) {
  const auto [cpi, group] = p.param;
  const char* what = group == Group::kFrame ? "frame" : group == Group::kFrameWithState ? "frame_with_state" : "type_change";
  return std::string(what) + "_cpi" + std::to_string(static_cast<int>(cpi));
}

// One test for each group and core speed, so that they run side by side.
INSTANTIATE_TEST_SUITE_P(Core, ReplyContent,
                         ::testing::Combine(::testing::Values(1.0, 3.0, 5.0),
                                            ::testing::Values(Group::kFrame, Group::kFrameWithState,
                                                              Group::kTypeChange)),
                         name_of);

}  // namespace
}  // namespace emu
