// What one request costs on the instrument's line: the replies it is answered
// with and how long the exchange may take before it counts as unanswered.
//
// The instrument answers in order, one frame carrying the request's command
// (a frame request: the data frame). A set-data-type request with bit 7 set is
// answered twice, its echo and then a data frame. A request the instrument
// does not know gets no reply from this firmware; a later one may answer it,
// so its exchange waits for any frame with its command. Echo replies must
// repeat the request, which tells them from a late echo of another request.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "link.h"
#include "request_framer.h"

namespace instrument::serve {

// Longest wait of the firmware before it starts a reply: a loop pass that
// smooths a frame in software floating point, or a thermometer reading (two
// scratchpad reads and the next conversion's start, about 17 ms of one-wire
// slots on the board).
inline constexpr Clock::duration kFirmwareTurn = std::chrono::milliseconds(20);
// The virtual instrument emulates those slots instruction by instruction and
// takes up to ten times as long (measured up to 175 ms on a loaded machine); a
// temperature request is rare and nearly always answered, so its exchange may
// wait that long.
inline constexpr Clock::duration kThermometerAllowance = std::chrono::milliseconds(150);
// Largest payload the firmware can frame (its 2048-byte send buffer).
inline constexpr std::uint16_t kLargestReplyPayload = 2041;

struct ExpectedReply {
  std::uint8_t command = 0;
  std::uint16_t min_length = 0;
  std::uint16_t max_length = 0;
  std::vector<std::uint8_t> echo;  // the payload it must hold, when it is an echo
};

struct ExchangePlan {
  std::vector<ExpectedReply> replies;  // in the order they come
  // From the request's last byte on the line to the end of its last reply:
  // the line time of the request and of the longest replies, the firmware's
  // turn (and the thermometer allowance for a temperature request), and
  // `margin` for the transport (a USB adapter's latency timer, an emulator
  // that falls behind, the scheduler of a loaded machine).
  Clock::duration timeout{};
};

ExchangePlan plan_exchange(const RequestFrame& request, Clock::duration margin);

// The request in a few words, for the log ("set-time 50 ms", "shutter open 1").
std::string describe_request(const RequestFrame& request);

}  // namespace instrument::serve
