// Requests placed in time against the sensor frames: the last stop bit of the request
// (on PA10) ends a chosen offset before or after a sensor frame's completion (the end
// of its last stop bit on PA3), one request per sensor frame. What a pin trace of the
// exchange shows, measured from the link's own records: the reply, and the time from
// the end of the request to the start bit of the reply's first byte on PA9.
//
// A strict host rarely lands on the moment a frame completes, which is where the loop
// is busiest; placing requests at small steps across that moment finds the worst case.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "session.h"

namespace bench {

// The chip's character on the host link: 10 bits at 923 077 baud.
inline constexpr emu::Picoseconds kChipByteTime = 10'000'000'000'000 / 923'077;

struct PlacedReply {
  std::int64_t offset = 0;           // end of the request minus the frame's completion, ps
  emu::Picoseconds request_end = 0;  // end of the request's last stop bit
  emu::Picoseconds completion = 0;   // end of the frame's last stop bit
  emu::Picoseconds latency = 0;      // request end to the first start bit after it
  std::uint32_t sensor_sequence = 0;  // the sensor frame placed against (the module's count)
  HostFrame reply;
};

class RequestPlacer {
 public:
  explicit RequestPlacer(Session& session) : session_(session) {}

  // Waits for the next sensor frame whose completion lies far enough ahead, sends
  // `request` so that it ends `offset` from that completion, and runs until the reply
  // with `reply_command` is complete (nullopt if none came within 50 ms). The host is
  // strict: nothing else is on the line, and the reply ends before the next placement.
  std::optional<PlacedReply> place(const Bytes& request, std::uint8_t reply_command, std::int64_t offset);

 private:
  Session& session_;
  std::optional<std::uint32_t> last_sequence_;
};

// Offsets from `from` to `to` (both included) at `step`, in picoseconds.
std::vector<std::int64_t> offsets(std::int64_t from, std::int64_t to, std::int64_t step);

}  // namespace bench
