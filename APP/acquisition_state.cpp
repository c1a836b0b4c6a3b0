#include "acquisition_state.h"

#include "big_endian.h"
#include "host_commands.h"

namespace acquisition_state {

FrameProvenance provenance;

void reset() { provenance = FrameProvenance{}; }

void frame_taken(std::uint32_t sequence) { provenance.taken = sequence; }

void averages_updated(std::uint32_t average_times_after, std::uint8_t block_length) {
  provenance.moving_newest = provenance.taken;
  // A frame that only restarts the count leaves the buffer, and what it holds, alone.
  if (average_times_after == 0) return;
  provenance.block_newest = provenance.taken;
  provenance.block_fill = static_cast<std::uint8_t>(average_times_after);  // at most the 8-bit block length
  if (average_times_after == block_length) provenance.block_completed_at = provenance.taken;
}

std::uint32_t sequence_of(std::uint8_t data_type) {
  switch (data_type) {
    case DATA_TYPE_AVERAGE:
    case DATA_TYPE_AVERAGE_SMOOTHED:
      return provenance.block_newest;
    case DATA_TYPE_MOVING_AVERAGE:
      return provenance.moving_newest;
    default:
      return provenance.taken;
  }
}

void encode(const State& state, std::span<std::uint8_t, ACQUISITION_STATE_BYTES> out) {
  out[0] = ACQUISITION_STATE_LAYOUT;
  out[1] = state.data_type;
  out[2] = state.mode;
  out[3] = state.shutters;
  out[4] = state.block_length;
  out[5] = state.block_fill;
  out[6] = 0;  // reserved
  out[7] = 0;
  put_be32(&out[8], state.sequence);
  put_be32(&out[12], state.block_completed_at);
  put_be32(&out[16], state.integration_time_ms);
  put_be32(&out[20], state.frames_received);
}

}  // namespace acquisition_state
