#include "live_frame.h"

#include <algorithm>

#include <fmt/format.h>

namespace instrument::view {

std::size_t saturated_pixels(const PixelValues& values) {
  return static_cast<std::size_t>(std::count(values.begin(), values.end(), FULL_SCALE));
}

std::uint16_t peak_value(const PixelValues& values) { return *std::max_element(values.begin(), values.end()); }

ExposureOutcome judge_exposure(std::uint32_t time_ms, std::uint16_t peak) {
  ExposureOutcome outcome{peak >= EXPOSURE_WINDOW_LOW && peak <= EXPOSURE_WINDOW_HIGH, peak, {}};
  const auto window = fmt::format("{} to {}", EXPOSURE_WINDOW_LOW, EXPOSURE_WINDOW_HIGH);
  if (outcome.in_window) {
    outcome.text = fmt::format("{} ms: peak {} in the window ({})", time_ms, peak, window);
  } else if (peak < EXPOSURE_WINDOW_LOW) {
    outcome.text = time_ms >= MAX_ADJUSTABLE_TIME_MS
                       ? fmt::format("too dark: peak {} at the longest time the adjustment makes ({} ms); window {}",
                                     peak, time_ms, window)
                       : fmt::format("{} ms: peak {} below the window ({})", time_ms, peak, window);
  } else {
    outcome.text = time_ms <= MIN_ADJUSTABLE_TIME_MS
                       ? fmt::format("saturated: peak {} at the shortest time the adjustment makes ({} ms); window {}",
                                     peak, time_ms, window)
                       : fmt::format("{} ms: peak {} above the window ({})", time_ms, peak, window);
  }
  return outcome;
}

}  // namespace instrument::view
