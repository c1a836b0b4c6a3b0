// The sensor module's side of the sensor link: the integration-time command, and
// the exposure adjustment step that computes and sends a new time.
// Loop context only.
#pragma once

#include <cstdint>

inline constexpr std::uint32_t SENSOR_COMMAND_BYTES = 4;
inline constexpr std::uint32_t SENSOR_COMMAND_TIMEOUT_MS = 100;
inline constexpr std::uint32_t EXPOSURE_TARGET_PERCENT = 90;
inline constexpr std::uint32_t EXPOSURE_MIN_SHUTTER_MS = 10;  // exclusive: steps are made from 11 ...
inline constexpr std::uint32_t EXPOSURE_MAX_SHUTTER_MS = 100;  // ... to 99 ms
inline constexpr std::uint32_t EXPOSURE_SETTLE_MS = 1000;

// Sends the integration time to the module: microseconds, most significant byte first.
// Times above 4294967 ms saturate at 0xFFFFFFFF us instead of wrapping to a tiny time.
// The command opens the sensor reception as a gate edge does, and goes out whole: a
// frame completion during it leaves the USART enabled.
void Send_Shutter_Time(std::uint32_t shutter_time);

// The time one exposure adjustment step on a frame would go to, or 0 when it makes
// no step: Shutter_Now outside 11..99, peak within 95..100 % of the target, a peak
// of 0, or a time that cannot change. Otherwise Shutter_Now x target / peak, rounded
// toward the window (up for a peak below it, down for one above) and kept in 11..99.
[[nodiscard]] std::uint32_t Opt_Snenser_Next_Time(std::int32_t persent, const std::uint16_t* data,
                                                  std::uint32_t Size, std::uint32_t Shutter_Now);

// Sends `new_time` to the module, waits 1 s for it to settle, and returns the time.
std::uint32_t Opt_Snenser_Step_To(std::uint32_t new_time);

// One exposure adjustment step on a frame: 0 when no step is made (as above), or
// sends the new time, waits 1 s for the module to settle, and returns that time.
std::uint32_t Opt_Snenser(std::int32_t persent, const std::uint16_t* data, std::uint32_t Size,
                          std::uint32_t Shutter_Now);
