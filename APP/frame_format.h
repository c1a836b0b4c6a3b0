// Shapes of the frames that the application units share.
#pragma once

#include <cstddef>
#include <cstdint>

// Processed frame: sensor values in pixel order, little-endian on the host link.
inline constexpr std::size_t PIXEL_COUNT = 515;
inline constexpr std::uint16_t PIXEL_FRAME_BYTES = PIXEL_COUNT * sizeof(std::uint16_t);  // 1030

// Frame as the sensor module sends it: 4 unused bytes, then 514 values, low byte first.
inline constexpr std::uint16_t SENSOR_FRAME_BYTES = 1032;
inline constexpr std::uint16_t SENSOR_FRAME_SKIP = 4;
inline constexpr std::size_t SENSOR_FRAME_VALUES = (SENSOR_FRAME_BYTES - SENSOR_FRAME_SKIP) / 2;  // 514
static_assert(SENSOR_FRAME_VALUES < PIXEL_COUNT, "the last processed value has no sensor value behind it");
