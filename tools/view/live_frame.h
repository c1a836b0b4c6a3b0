// What the live view shows about a frame: saturation, the peak against the automatic exposure's window, the dark
// frame taken off.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "instrument_client.h"
#include "protocol.h"

namespace instrument::view {

using PixelValues = std::array<std::uint16_t, PIXEL_COUNT>;

inline constexpr std::uint16_t FULL_SCALE = 65535;

// Pixels at full scale: their true value is unknown.
std::size_t saturated_pixels(const PixelValues& values);
std::uint16_t peak_value(const PixelValues& values);

struct ExposureOutcome {
  bool in_window = false;
  std::uint16_t peak = 0;
  std::string text;  // for the page: where the peak ended and why
};
// Judges the time the adjustment reached by the peak of a frame taken after it.
ExposureOutcome judge_exposure(std::uint32_t time_ms, std::uint16_t peak);

}  // namespace instrument::view
