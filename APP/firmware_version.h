// The firmware's identity beyond the device identity: "version=<x.y.z>;build=<git
// description>", printable ASCII, at most FIRMWARE_VERSION_MAX_BYTES bytes.
#pragma once

#include <cstdint>
#include <span>

inline constexpr std::uint16_t FIRMWARE_VERSION_MAX_BYTES = 64;

namespace firmware_version {
[[nodiscard]] std::span<const std::uint8_t> text();
}  // namespace firmware_version
