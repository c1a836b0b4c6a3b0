#include "frame_service.h"

#include <algorithm>
#include <span>

#include "Shutter.h"
#include "acquisition_state.h"
#include "data_analyse.h"
#include "host_commands.h"
#include "host_transmitter.h"
#include "frame_averages.h"
#include "mymain.h"
#include "reply_sizes.h"
#include "sensor_gate.h"
#include "sensor_link.h"

namespace frame_service {
namespace {

// The values of a data frame that are averaged or smoothed as it is sent: one lead of
// bytes before the stream starts, then a chunk at a time. 64 values take at most about
// 1800 instructions to smooth (under 20 us at 5 cycles an instruction), their 128 bytes
// 1.4 ms on the line.
constexpr std::size_t kFirstChunkValues = HostFrameWriter::kLeadBytes / 2;
constexpr std::size_t kChunkValues = 64;
// A smoothed value needs its neighbours this far on either side.
constexpr std::size_t kSmoothingReach = SMOOTHING_TAPS / 2;

// sgi_result is kept as a cache: which buffer it smooths and the newest sensor frame
// that buffer then held (its provenance changes with every write), so a request for
// the same frame again is served without smoothing again.
enum class SmoothedSource : std::uint8_t { kNone, kCurrentFrame, kAverage };
struct SmoothedCache {
  SmoothedSource source;
  std::uint32_t sequence;
};

struct FrameServiceState {
  std::array<std::uint16_t, PIXEL_COUNT> frame;  // the newest frame taken, one consistent copy
  std::uint32_t frame_edge;                      // the gate edge that frame began at
  std::array<std::uint16_t, PIXEL_COUNT> sgi_result;
  SmoothedCache smoothed_cache;
  // The next pixel each average still has to update with the frame taken last;
  // PIXEL_COUNT when that average holds it (or the frame only restarted the block).
  std::size_t block_next;
  std::size_t moving_next;
  bool frame_with_state_requested;  // the host asked for a frame with its state
  std::array<std::uint8_t, ACQUISITION_STATE_BYTES> state_block;  // encoded for the frame with its state
  // Receive_Data_Count when each request was decoded: the frames its reply must hold.
  std::uint32_t plain_request_frames;
  std::uint32_t with_state_request_frames;
};
FrameServiceState state;

// Values first..end-1 as they go on the line: 16-bit, little-endian, as they lie in memory.
std::span<const std::uint8_t> bytes_of(const std::array<std::uint16_t, PIXEL_COUNT>& values, std::size_t first = 0,
                                       std::size_t end = PIXEL_COUNT) {
  return {reinterpret_cast<const std::uint8_t*>(values.data() + first), 2 * (end - first)};
}

// The averages' values up to pixel `end` brought up to the frame taken last.
void block_up_to(std::size_t end) {
  end = std::min(end, PIXEL_COUNT);
  if (state.block_next >= end) return;
  frame_averages::block_values(state.frame, state.block_next, end);
  state.block_next = end;
}

void moving_up_to(std::size_t end) {
  end = std::min(end, PIXEL_COUNT);
  if (state.moving_next >= end) return;
  frame_averages::moving_values(state.frame, state.moving_next, end);
  state.moving_next = end;
}

// Appends values[0..PIXEL_COUNT) to the frame being written a chunk at a time, each
// made ready just before it goes by `ready(first, end)`: its average brought up to the
// frame taken last, or its smoothing computed.
template <typename Ready>
void append_in_chunks(const std::array<std::uint16_t, PIXEL_COUNT>& values, Ready&& ready) {
  for (std::size_t first = 0; first < PIXEL_COUNT;) {
    const std::size_t end = std::min(PIXEL_COUNT, first + (first == 0 ? kFirstChunkValues : kChunkValues));
    ready(first, end);
    host_link::append(bytes_of(values, first, end));
    first = end;
  }
}

// The smoothing of `source` appended to the frame being written: from the cache if it
// holds it, or smoothed now (the block average first brought up to the frame taken
// last as far as each chunk needs), and kept.
void append_smoothed(SmoothedSource source) {
  const bool raw = source == SmoothedSource::kCurrentFrame;
  const auto& provenance = acquisition_state::provenance;
  const SmoothedCache wanted{source, raw ? provenance.taken : provenance.block_newest};
  if (state.smoothed_cache.source == wanted.source && state.smoothed_cache.sequence == wanted.sequence) {
    host_link::append(bytes_of(state.sgi_result));
    return;
  }
  const auto& data = raw ? state.frame : Average_Buffer;
  state.smoothed_cache = {SmoothedSource::kNone, 0};
  append_in_chunks(state.sgi_result, [&](std::size_t first, std::size_t end) {
    if (!raw) block_up_to(end + kSmoothingReach);
    sgi_values(data, state.sgi_result, first, end);
  });
  state.smoothed_cache = wanted;
}

// A data frame: `prefix` (the state block, or nothing), then the values of type t.
void send_values(std::uint8_t command, std::span<const std::uint8_t> prefix, std::uint8_t t) {
  if (t > DATA_TYPE_MOVING_AVERAGE) return;  // no such type: nothing is sent
  static_assert(reply_sizes::within_longest(PIXEL_FRAME_BYTES) && reply_sizes::within_longest(FRAME_WITH_STATE_BYTES));
  if (!host_link::begin_frame(command, static_cast<std::uint16_t>(prefix.size() + PIXEL_FRAME_BYTES))) return;
  host_link::append(prefix);
  switch (t) {
    case DATA_TYPE_RAW:
      host_link::append(bytes_of(state.frame));
      break;
    case DATA_TYPE_AVERAGE:
      append_in_chunks(Average_Buffer, [](std::size_t, std::size_t end) { block_up_to(end); });
      break;
    case DATA_TYPE_RAW_SMOOTHED:
      append_smoothed(SmoothedSource::kCurrentFrame);
      break;
    case DATA_TYPE_AVERAGE_SMOOTHED:
      append_smoothed(SmoothedSource::kAverage);
      break;
    default:
      append_in_chunks(Moving_Average_Buffer, [](std::size_t, std::size_t end) { moving_up_to(end); });
      break;
  }
  host_link::end_frame();
}

std::uint8_t shutter_states() {
  return static_cast<std::uint8_t>((Shutter_IsOpen(1) ? STATE_SHUTTER_1_OPEN : 0) |
                                   (Shutter_IsOpen(2) ? STATE_SHUTTER_2_OPEN : 0));
}

// The values and every field of the state come from loop-owned state, read here in
// one go, so they agree; only the frames-received count is the interrupt's, one word.
void send_frame_with_state(std::uint8_t t) {
  const acquisition_state::State acquisition{
      .data_type = t,
      .mode = mode == MODE_MEASURE ? STATE_MODE_MEASURING : STATE_MODE_ADJUSTING,
      .shutters = shutter_states(),
      .block_length = Target_Average_Times,
      .block_fill = acquisition_state::provenance.block_fill,
      .sequence = acquisition_state::sequence_of(t),
      .block_completed_at = acquisition_state::provenance.block_completed_at,
      .integration_time_ms = shutter_time,
      .frames_received = sensor_link::frames_received(),
  };
  acquisition_state::encode(acquisition, state.state_block);
  send_values(CMD_REQUEST_FRAME_WITH_STATE, state.state_block, t);
}

}  // namespace

// Member by member: a whole struct assigned would pass through the stack.
void reset() {
  state.frame.fill(0);
  state.frame_edge = 0;
  state.sgi_result.fill(0);
  state.smoothed_cache = {SmoothedSource::kNone, 0};
  state.block_next = PIXEL_COUNT;
  state.moving_next = PIXEL_COUNT;
  state.frame_with_state_requested = false;
  state.state_block.fill(0);
  state.plain_request_frames = 0;
  state.with_state_request_frames = 0;
}

bool take_newest_frame() {
  if (!sensor_link::frame_waiting()) return false;
  Last_Receive_Data_Count = copy_while_count_moves(std::atomic_ref(Receive_Data_Count), [] {
    state.frame = Receive_Data_Buffer();
    state.frame_edge = sensor_gate::completed_frame_edge();
  });
  acquisition_state::frame_taken(Last_Receive_Data_Count);
  return true;
}

const std::array<std::uint16_t, PIXEL_COUNT>& frame() { return state.frame; }
std::uint32_t frame_edge() { return state.frame_edge; }

void begin_averaging() {
  state.block_next = frame_averages::begin_block() ? 0 : PIXEL_COUNT;
  frame_averages::begin_moving();
  state.moving_next = 0;
  acquisition_state::averages_updated(frame_averages::block_frames(), Target_Average_Times);
}

bool average_step() {
  const bool block_left = state.block_next < PIXEL_COUNT;
  const bool moving_left = state.moving_next < PIXEL_COUNT;
  if (!block_left && !moving_left) return false;
  const bool moving_wanted = (Send_Data_Type & DATA_TYPE_MASK) == DATA_TYPE_MOVING_AVERAGE;
  if (moving_left && (moving_wanted || !block_left)) {
    moving_up_to(state.moving_next + kAveragePixels);
  } else {
    block_up_to(state.block_next + kAveragePixels);
  }
  return true;
}

void plain_request_decoded() { state.plain_request_frames = sensor_link::frames_received(); }

void request_frame_with_state() {
  state.frame_with_state_requested = true;
  state.with_state_request_frames = sensor_link::frames_received();
}

bool request_waiting() { return (Send_Data_Type & SEND_REQUEST_BIT) != 0 || state.frame_with_state_requested; }

bool serve_ready_request(Serve when) {
  if (!request_waiting()) return false;
  const bool plain = (Send_Data_Type & SEND_REQUEST_BIT) != 0;
  const std::uint32_t needed = plain ? state.plain_request_frames : state.with_state_request_frames;
  const auto taken_since = static_cast<std::int32_t>(Last_Receive_Data_Count - needed);  // the counts wrap
  const std::uint8_t t = Send_Data_Type & DATA_TYPE_MASK;
  if (taken_since < 0) return false;  // a frame that completed before the decode is still to be taken
  if (when == Serve::kBeforeNewerFrame && taken_since != 0) return false;
  if (when == Serve::kIfFree && !host_link::transmitter_free()) return false;
  if (plain) {
    Send_Data_Type = t;
    send_values(CMD_REQUEST_FRAME, {}, t);
  } else {
    state.frame_with_state_requested = false;
    send_frame_with_state(t);
  }
  return true;
}

}  // namespace frame_service
