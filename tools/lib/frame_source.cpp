#include "frame_source.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

namespace instrument {
namespace {

using std::chrono::milliseconds;

// Asking again at once after a repeat would only fetch the repeat again while
// the line is busy with it (a frame with its state takes about 11.5 ms). Waiting
// a third of what is left of the frame period, at most 25 ms, keeps requests
// several times inside every frame's lifetime, so a late reply or a host that
// was busy for a moment still finds each frame.
constexpr milliseconds REPLY_LINE_TIME{15};
constexpr milliseconds LONGEST_POLL{25};
// However short the integration time, a frame is not given up on before this.
constexpr milliseconds SHORTEST_STALL{2000};

bool plain_pause(milliseconds duration) {
  std::this_thread::sleep_for(duration);
  return true;
}

}  // namespace

Result<FirmwareIdentity> probe_firmware(Client& client) {
  auto version = client.firmware_version();
  if (version) return FirmwareIdentity{true, version.value()};
  if (version.error().kind == ErrorKind::NoReply) return FirmwareIdentity{false, {}};
  return version.error();
}

FrameSource::FrameSource(Client& client, const FirmwareIdentity& firmware, FrameSelection selection, Pause pause)
    : client_(client), firmware_(firmware), selection_(selection), pause_(pause ? std::move(pause) : plain_pause) {}

bool FrameSource::pause(milliseconds duration) { return duration.count() <= 0 || pause_(duration); }

Result<SourcedFrame> FrameSource::next() {
  if (!firmware_.has_state_extension) {
    auto frame = client_.request_frame();
    if (!frame) return frame.error();
    return SourcedFrame{frame.value(), std::nullopt};
  }
  return next_with_state();
}

bool FrameSource::is_new(const AcquisitionState& state) const {
  if (selection_ == FrameSelection::Repeats) return true;
  if (state.sequence == 0) return false;  // no frame has entered this buffer yet
  if (skip_before_ && sequence_distance(first_acceptable_, state.sequence) < 0) return false;
  if (selection_ == FrameSelection::WholeBlocks) {
    if (!is_whole_block(state)) return false;
    // The block's first frame must be one the caller accepts too.
    const auto first_of_block = state.block_completed_at - (state.block_length - 1u);
    if (skip_before_ && sequence_distance(first_acceptable_, first_of_block) < 0) return false;
    return !last_key_ || sequence_distance(*last_key_, state.block_completed_at) > 0;
  }
  return !last_key_ || sequence_distance(*last_key_, state.sequence) > 0;
}

milliseconds FrameSource::poll_interval(const AcquisitionState& state) const {
  const auto period = milliseconds(state.integration_time_ms);
  return std::clamp((period - REPLY_LINE_TIME) / 3, milliseconds(0), LONGEST_POLL);
}

// A frame takes at least its integration time and a block (block length + 1)
// frames: three of those without a new one is a stopped instrument.
milliseconds FrameSource::stall_limit(const AcquisitionState& state) const {
  const std::uint64_t frames = selection_ == FrameSelection::WholeBlocks ? std::uint64_t{state.block_length} + 1 : 1;
  const auto expected = milliseconds(static_cast<std::int64_t>(frames * std::max<std::uint32_t>(state.integration_time_ms, 12)));
  return std::max(SHORTEST_STALL, 3 * expected);
}

Result<SourcedFrame> FrameSource::next_with_state() {
  std::optional<Clock::time_point> give_up;
  for (;;) {
    auto got = client_.request_frame_with_state();
    if (!got) return got.error();
    const auto& state = got.value().state;
    if (is_new(state)) {
      if (selection_ == FrameSelection::WholeBlocks) {
        last_key_ = state.block_completed_at;
      } else {
        last_key_ = state.sequence;
      }
      return SourcedFrame{got.value().frame, state};
    }
    if (!give_up) give_up = Clock::now() + stall_limit(state);
    if (Clock::now() > *give_up) {
      const bool blocks = selection_ == FrameSelection::WholeBlocks;
      return Error{ErrorKind::NoResult,
                   blocks && state.block_length == 0
                       ? std::string("the block length is 0, which freezes the block average: no block completes")
                       : fmt::format("no new {} within {} ms (the instrument still holds frame {}, {} frames received)",
                                     blocks ? "whole block average" : "frame",
                                     std::chrono::duration_cast<milliseconds>(stall_limit(state)).count(),
                                     state.sequence, state.frames_received)};
    }
    if (!pause(poll_interval(state))) return Error{ErrorKind::Interrupted, "interrupted"};
  }
}

Result<void> FrameSource::skip_frames_begun_before_now() {
  if (!firmware_.has_state_extension) {
    auto time = client_.integration_time_ms();
    if (!time) return time.error();
    if (!pause(2 * milliseconds(time.value()) + REPLY_LINE_TIME)) return Error{ErrorKind::Interrupted, "interrupted"};
    return {};
  }
  auto got = client_.request_frame_with_state();
  if (!got) return got.error();
  // The frame being received now may have begun before the call, and a sensor
  // may integrate a frame during the period before it sends it: the second frame
  // after the one being received is the first wholly of after the call.
  first_acceptable_ = got.value().state.frames_received + 3;
  skip_before_ = true;
  return {};
}

}  // namespace instrument
