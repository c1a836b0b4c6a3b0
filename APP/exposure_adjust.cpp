#include "exposure_adjust.h"

#include <algorithm>
#include <array>

#include "board_handles.h"
#include "communication.h"
#include "health_counters.h"

namespace exposure_adjust {

namespace {

constexpr double kFullScale = 65535.0;
constexpr double kWindowLowFraction = 0.95;

std::uint32_t peak_of(const std::uint16_t* data, std::uint32_t size) {
  std::uint32_t peak = 0;
  for (std::uint32_t i = 0; i < size; ++i) {
    if (data[i] > peak) peak = data[i];
  }
  return peak;
}

struct Adjustment {
  std::array<bool, kMaxShutterMs> tried;  // indexed by milliseconds; only 11..99 are set
  std::uint32_t start_edge;
  std::uint32_t sensor_heard_ms;  // tick of the last frame taken or the last step's end
};
Adjustment adjustment;

bool in_step_range(std::uint32_t ms) { return ms > kMinShutterMs && ms < kMaxShutterMs; }

std::uint32_t counted_step_to(std::uint32_t time) {
  health::count(health::counters.exposure_steps);
  return step_to(time);
}

}  // namespace

void start(std::uint32_t gate_edges, std::uint32_t now_ms) {
  adjustment.tried.fill(false);
  adjustment.start_edge = gate_edges;
  adjustment.sensor_heard_ms = now_ms;
}

bool counts_frame(std::uint32_t frame_edge) {
  return static_cast<std::int32_t>(frame_edge - adjustment.start_edge) > 0;  // the edge count wraps
}

void sensor_heard(std::uint32_t now_ms) { adjustment.sensor_heard_ms = now_ms; }

bool sensor_silent(std::uint32_t now_ms) {
  return now_ms - adjustment.sensor_heard_ms > kSensorSilentMs;  // the tick wraps
}

ExposureStep step(const std::uint16_t* frame, std::uint32_t size, std::uint32_t shutter_now) {
  const std::uint32_t next = next_time(static_cast<std::int32_t>(kTargetPercent), frame, size, shutter_now);
  if (next == 0) return {true, false, shutter_now};
  if (in_step_range(shutter_now)) adjustment.tried[shutter_now] = true;
  if (adjustment.tried[next]) {  // next lies in 11..99
    if (next > shutter_now) return {true, false, shutter_now};
    return {true, true, counted_step_to(next)};  // back to the shorter one
  }
  return {false, true, counted_step_to(next)};
}

std::uint32_t next_time(std::int32_t target_percent, const std::uint16_t* data, std::uint32_t size,
                        std::uint32_t shutter_now) {
  const auto maxvalue = static_cast<std::int32_t>(target_percent * kFullScale / 100.0);
  const auto maxvaluenow = static_cast<std::int32_t>(peak_of(data, size));

  if (shutter_now <= kMinShutterMs || shutter_now >= kMaxShutterMs) return 0;
  const bool below_window = static_cast<double>(maxvaluenow) < kWindowLowFraction * static_cast<double>(maxvalue);
  if (!below_window && maxvaluenow <= maxvalue) return 0;  // in the window
  // A dark frame gives no scale to step by.
  if (maxvaluenow == 0) return 0;

  // Scaling by target / peak converges on the window: a saturated frame gets a
  // shorter time, a dim one a longer time. Rounding toward the window makes every
  // step change the time by at least 1 ms until the range's end stops it. At most
  // 99 x 65535: no overflow.
  const std::uint32_t scaled = shutter_now * static_cast<std::uint32_t>(maxvalue);
  const auto peak = static_cast<std::uint32_t>(maxvaluenow);
  const std::uint32_t rounded = below_window ? (scaled + peak - 1) / peak : scaled / peak;
  const std::uint32_t new_time = std::clamp(rounded, kMinShutterMs + 1, kMaxShutterMs - 1);
  return new_time == shutter_now ? 0 : new_time;
}

std::uint32_t step_to(std::uint32_t new_time) {
  Send_Shutter_Time(new_time);
  HAL_Delay(kSettleMs);
  return new_time;
}

}  // namespace exposure_adjust
