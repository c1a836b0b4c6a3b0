// The frame service: the newest sensor frame the loop took, its averaging done in
// ranges so that the host is served between them, and the data frames the host asks
// for (0x61, and 0x64 with the acquisition state in front of the values).
//
// A reply holds every frame that had completed when the loop decoded its request: a
// frame not taken then is taken before it is served, and a request decoded before the
// newest frame completed is served before that frame is taken. What the frame service
// arranges is how soon the first byte leaves:
// - a data frame starts on the line once its first bytes are written, and the rest is
//   written far ahead of the transmit stream: copied, or made ready a chunk at a time
//   just before it goes (an average's values brought up to the new frame, the
//   smoothing computed); the smoothed frame is kept for the requests that follow;
// - what the reply did not need of the new frame's averaging runs in steps of a range
//   of pixels, the average the selected type needs first; between the steps the loop
//   decodes the host's bytes and serves a request at once. A request waits at most for
//   the step in progress, never for a whole frame's averaging or smoothing.
//
// Loop context only. The frame count and the newest frame's buffer, written by the
// frame-completion interrupt, are read through copy_while_count_moves.
#pragma once

#include <array>
#include <cstdint>

#include "frame_format.h"

namespace frame_service {

// Pixels of an average updated in one step: five steps a frame.
inline constexpr std::size_t kAveragePixels = 103;
static_assert(PIXEL_COUNT % kAveragePixels == 0);

// Power-up: no frame taken, nothing smoothed, nothing waiting.
void reset();

// Takes the newest frame if the loop has not taken it, as one copy that no completion
// tore; false if there is none.
bool take_newest_frame();
// The frame taken last, and the gate edge it began at.
[[nodiscard]] const std::array<std::uint16_t, PIXEL_COUNT>& frame();
[[nodiscard]] std::uint32_t frame_edge();

// The frame just taken enters the averages: what it does to each (and the counters,
// and the provenance) is decided now, the values follow in average_step.
void begin_averaging();
// One step of the averaging still to do, of the average the selected data type needs
// first; false when none was left.
bool average_step();

// The interpreter decoded a plain request (0x61, or 0x60 with the request bit, which
// Send_Data_Type now carries) or one with the state (0x64): each notes the frames
// completed by now.
void plain_request_decoded();
void request_frame_with_state();
// Whether a plain request or one with the state waits.
[[nodiscard]] bool request_waiting();

enum class Serve {
  kBeforeNewerFrame,  // only a request whose frames are exactly those taken (before a newer one is)
  kIfFree,            // any ready request, while no frame is in flight: never waits for the transmitter
  kWaiting,           // any ready request
};
// Serves the waiting request (the plain one first) if its data hold every frame that
// had completed when it was decoded, and returns whether it served or consumed one (a
// type that does not exist sends nothing). kBeforeNewerFrame and kWaiting wait for the
// frame in flight, if there is one.
bool serve_ready_request(Serve when);

}  // namespace frame_service
