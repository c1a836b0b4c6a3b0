#include "exposure_adjust.h"

#include <array>

namespace {

std::array<bool, EXPOSURE_MAX_SHUTTER_MS> tried;  // indexed by milliseconds; only 11..99 are set
std::uint32_t start_edge;

bool in_step_range(std::uint32_t ms) { return ms > EXPOSURE_MIN_SHUTTER_MS && ms < EXPOSURE_MAX_SHUTTER_MS; }

}  // namespace

void Exposure_Adjust_Start(std::uint32_t gate_edges) {
  tried.fill(false);
  start_edge = gate_edges;
}

bool Exposure_Adjust_Counts_Frame(std::uint32_t frame_edge) {
  return static_cast<std::int32_t>(frame_edge - start_edge) > 0;  // the edge count wraps
}

ExposureStep Exposure_Adjust_Step(const std::uint16_t* frame, std::uint32_t size, std::uint32_t shutter_now) {
  const auto persent = static_cast<std::int32_t>(EXPOSURE_TARGET_PERCENT);
  const std::uint32_t next = Opt_Snenser_Next_Time(persent, frame, size, shutter_now);
  if (next == 0) return {true, shutter_now};
  if (in_step_range(shutter_now)) tried[shutter_now] = true;
  if (tried[next]) {  // next lies in 11..99
    if (next > shutter_now) return {true, shutter_now};
    return {true, Opt_Snenser_Step_To(next)};  // back to the shorter one
  }
  return {false, Opt_Snenser_Step_To(next)};
}
