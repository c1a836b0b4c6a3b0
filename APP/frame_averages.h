// The frame averages: the block average of up to Target_Average_Times frames and the
// moving average of the last MOVING_AVERAGE_FRAMES frames. Loop context only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "frame_format.h"

inline constexpr std::size_t MOVING_AVERAGE_FRAMES = 10;

extern std::array<std::uint16_t, PIXEL_COUNT> Average_Buffer;
extern std::array<std::array<std::uint16_t, PIXEL_COUNT>, MOVING_AVERAGE_FRAMES> Moving_Buffer;
extern std::array<std::uint16_t, PIXEL_COUNT> Moving_Average_Buffer;

// Block average of up to Target_Average_Times frames (then one frame restarts the block).
void Average_Update(std::span<const std::uint16_t, PIXEL_COUNT> frame);
// Moving average of the last MOVING_AVERAGE_FRAMES frames, each tenth truncated alone.
void Moving_Average_Update(std::span<const std::uint16_t, PIXEL_COUNT> frame);

// The same work in steps, for a loop that serves the host between them. A begin call
// decides what the frame does to its average and moves the counters at once; the
// values follow in ranges [first, end) of pixels, each pixel once, all of them before
// the next begin of the same average.
namespace frame_averages {
// Power-up: both averages and the ring all zero, no frame counted.
void reset();
// Whether the frame enters the block (otherwise it only restarts the count, and the
// block average's values stay as they are).
bool begin_block();
void block_values(std::span<const std::uint16_t, PIXEL_COUNT> frame, std::size_t first, std::size_t end);
void begin_moving();
void moving_values(std::span<const std::uint16_t, PIXEL_COUNT> frame, std::size_t first, std::size_t end);
// Frames in the current block (0 after a frame that restarted it).
[[nodiscard]] std::uint32_t block_frames();
}  // namespace frame_averages
