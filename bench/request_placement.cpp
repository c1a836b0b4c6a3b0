#include "request_placement.h"

#include <algorithm>

namespace bench {
namespace {

using emu::kMicrosecond;
using emu::kMillisecond;
using emu::Picoseconds;

// How far ahead of the request's first start bit a frame must be known (the frame
// record appears at its gate edge, 11 ms before its completion).
constexpr Picoseconds kLead = 50 * kMicrosecond;
constexpr Picoseconds kPoll = 100 * kMicrosecond;
constexpr Picoseconds kReplyTimeout = 50 * kMillisecond;

}  // namespace

std::optional<PlacedReply> RequestPlacer::place(const Bytes& request, std::uint8_t reply_command, std::int64_t offset) {
  auto& sensor = session_.instrument().board().sensor;
  auto& link = session_.link();
  const auto line = static_cast<std::int64_t>(request.size() * link.byte_time());
  // The next frame on the line, far enough ahead for the request to start before its
  // placement.
  const emu::SensorModule::SentFrame* frame = nullptr;
  for (;;) {
    if (!sensor.frames().empty()) {
      const auto& f = sensor.frames().back();
      const std::int64_t send_at = static_cast<std::int64_t>(f.last_byte_end) + offset - line;
      const bool fresh = !last_sequence_ || f.sequence != *last_sequence_;
      if (fresh && send_at > static_cast<std::int64_t>(session_.now() + kLead)) {
        frame = &f;
        break;
      }
    }
    if (!session_.run_until(session_.now() + kPoll)) return std::nullopt;
  }
  PlacedReply placed;
  placed.completion = frame->last_byte_end;
  placed.sensor_sequence = frame->sequence;
  last_sequence_ = frame->sequence;
  const auto send_at = static_cast<Picoseconds>(static_cast<std::int64_t>(placed.completion) + offset - line);
  session_.parser().frames.clear();
  link.send_at(send_at, request);

  const Picoseconds deadline = send_at + kReplyTimeout;
  while (session_.now() < deadline) {
    if (!session_.run_until(std::min(deadline, session_.now() + kPoll))) return std::nullopt;
    const auto& frames = session_.parser().frames;
    const auto reply = std::find_if(frames.begin(), frames.end(),
                                    [&](const HostFrame& f) { return f.command == reply_command; });
    if (reply == frames.end()) continue;
    placed.request_end = link.to_chip().back().time;
    placed.offset = static_cast<std::int64_t>(placed.request_end) - static_cast<std::int64_t>(placed.completion);
    const auto& out = link.from_chip();
    const auto first = std::upper_bound(out.begin(), out.end(), placed.request_end,
                                        [](Picoseconds t, const emu::TimedByte& b) { return t < b.time; });
    if (first == out.end()) return std::nullopt;
    placed.latency = first->time - kChipByteTime - placed.request_end;
    placed.reply = *reply;
    return placed;
  }
  return std::nullopt;
}

std::vector<std::int64_t> offsets(std::int64_t from, std::int64_t to, std::int64_t step) {
  std::vector<std::int64_t> v;
  for (std::int64_t o = from; o <= to; o += step) v.push_back(o);
  return v;
}

}  // namespace bench
