#include "frame_averages.h"

#include <algorithm>

#include "mymain.h"

std::array<std::uint16_t, PIXEL_COUNT> Average_Buffer;
std::array<std::array<std::uint16_t, PIXEL_COUNT>, MOVING_AVERAGE_FRAMES> Moving_Buffer;
std::array<std::uint16_t, PIXEL_COUNT> Moving_Average_Buffer;

namespace {

struct FrameAveragesState {
  std::uint32_t Average_Times;         // frames in the current block
  std::uint32_t block_frames_before;   // Average_Times before the frame being averaged entered the block
  std::uint32_t Moving_Average_Times;  // frames the moving average has taken, wraps
  std::uint32_t moving_row;            // the ring row the frame being averaged replaces
};
FrameAveragesState averages;

}  // namespace

void Average_Update(std::span<const std::uint16_t, PIXEL_COUNT> frame) {
  if (frame_averages::begin_block()) frame_averages::block_values(frame, 0, PIXEL_COUNT);
}

// Moving_Average_Buffer is the sum of the ten rows' truncated tenths, and it is kept as
// that sum: the row about to be overwritten takes its tenth out, the new frame puts its
// own in. The same value as adding up all ten tenths, without the ten divisions and
// additions per pixel. It holds as long as nothing else writes the buffer or the ring:
// both start all zero, and at every step the tenth taken out is one of the sum's terms.
void Moving_Average_Update(std::span<const std::uint16_t, PIXEL_COUNT> frame) {
  frame_averages::begin_moving();
  frame_averages::moving_values(frame, 0, PIXEL_COUNT);
}

namespace frame_averages {

// Member by member: a whole struct assigned would pass through the stack.
void reset() {
  Average_Buffer.fill(0);
  for (auto& row : Moving_Buffer) row.fill(0);
  Moving_Average_Buffer.fill(0);
  averages.Average_Times = 0;
  averages.block_frames_before = 0;
  averages.moving_row = 0;
  averages.Moving_Average_Times = 0;
}

bool begin_block() {
  const std::uint32_t n = averages.Average_Times;
  const std::uint32_t k = n + 1;
  if (k > Target_Average_Times) {
    averages.Average_Times = 0;  // this frame only restarts the block
    return false;
  }
  averages.block_frames_before = n;
  averages.Average_Times = k;
  return true;
}

void block_values(std::span<const std::uint16_t, PIXEL_COUNT> frame, std::size_t first, std::size_t end) {
  const std::uint32_t n = averages.block_frames_before;
  const std::uint32_t k = n + 1;
  for (std::size_t j = first; j < std::min(end, PIXEL_COUNT); ++j) {
    Average_Buffer[j] = static_cast<std::uint16_t>((n * Average_Buffer[j] + frame[j]) / k);
  }
}

std::uint32_t block_frames() { return averages.Average_Times; }

void begin_moving() {
  averages.moving_row = averages.Moving_Average_Times % MOVING_AVERAGE_FRAMES;
  ++averages.Moving_Average_Times;
}

void moving_values(std::span<const std::uint16_t, PIXEL_COUNT> frame, std::size_t first, std::size_t end) {
  auto& oldest = Moving_Buffer[averages.moving_row];
  for (std::size_t j = first; j < std::min(end, PIXEL_COUNT); ++j) {
    const std::uint16_t value = frame[j];
    Moving_Average_Buffer[j] = static_cast<std::uint16_t>(Moving_Average_Buffer[j] - oldest[j] / MOVING_AVERAGE_FRAMES +
                                                          value / MOVING_AVERAGE_FRAMES);  // at most 10 x 6553
    oldest[j] = value;
  }
}

}  // namespace frame_averages
