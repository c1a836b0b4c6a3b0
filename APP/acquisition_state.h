// Where the frames the host receives come from: which sensor frame (by the frame
// count) each buffer holds, how full the block average is, and the state block that
// goes out in front of a frame requested with its state.
//
// Everything here is written in loop context only, next to the buffers it describes,
// so a state block built while the loop serves a request always agrees with the
// values sent with it. The one interrupt-written value, the frame count, is a single
// aligned word read once.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "frame_format.h"

inline constexpr std::uint8_t ACQUISITION_STATE_LAYOUT = 1;
inline constexpr std::uint16_t ACQUISITION_STATE_BYTES = 24;
inline constexpr std::uint16_t FRAME_WITH_STATE_BYTES = ACQUISITION_STATE_BYTES + PIXEL_FRAME_BYTES;

inline constexpr std::uint8_t STATE_MODE_ADJUSTING = 0;
inline constexpr std::uint8_t STATE_MODE_MEASURING = 1;
inline constexpr std::uint8_t STATE_SHUTTER_1_OPEN = 0x01;
inline constexpr std::uint8_t STATE_SHUTTER_2_OPEN = 0x02;

namespace acquisition_state {

// Frame counts (Receive_Data_Count values; 0 = none yet) of what each buffer holds.
struct FrameProvenance {
  std::uint32_t taken;               // the newest frame the loop took (raw types)
  std::uint32_t block_newest;        // the last frame that entered the block average
  std::uint8_t block_fill;           // frames the block average's buffer holds
  std::uint32_t block_completed_at;  // the frame that last filled a block
  std::uint32_t moving_newest;       // the last frame that entered the moving average
};
extern FrameProvenance provenance;

// All counts back to 0 (power-up).
void reset();
// The loop took the frame with count `sequence`.
void frame_taken(std::uint32_t sequence);
// Once the averages' counters have taken the frame (their values may follow in steps:
// no data frame of an average goes out before they are in). The block average's
// counter after the update tells whether the frame entered the block (it is 0 when
// the frame only restarted the count, or the block length is 0).
void averages_updated(std::uint32_t average_times_after, std::uint8_t block_length);

// What the state block carries.
struct State {
  std::uint8_t data_type;
  std::uint8_t mode;
  std::uint8_t shutters;
  std::uint8_t block_length;
  std::uint8_t block_fill;
  std::uint32_t sequence;
  std::uint32_t block_completed_at;
  std::uint32_t integration_time_ms;
  std::uint32_t frames_received;
};

// The count of the newest sensor frame that a frame of `data_type` holds.
std::uint32_t sequence_of(std::uint8_t data_type);

// The 24-byte state block, multi-byte fields most significant byte first.
void encode(const State& state, std::span<std::uint8_t, ACQUISITION_STATE_BYTES> out);

}  // namespace acquisition_state
