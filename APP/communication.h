// The sensor module's side of the sensor link: the integration-time command, and
// the entry point of one exposure adjustment step.
// Loop context only.
#pragma once

#include <cstdint>

inline constexpr std::uint32_t SENSOR_COMMAND_BYTES = 4;
inline constexpr std::uint32_t SENSOR_COMMAND_TIMEOUT_MS = 100;

// Sends the integration time to the module: microseconds, most significant byte first.
// Times above 4294967 ms saturate at 0xFFFFFFFF us instead of wrapping to a tiny time.
// The command opens the sensor reception as a gate edge does, and goes out whole: a
// frame completion during it leaves the USART enabled.
void Send_Shutter_Time(std::uint32_t shutter_time);

// One exposure adjustment step on a frame: 0 when no step is made, or sends the new
// time, waits 1 s for the module to settle, and returns that time. The step is
// exposure_adjust's (exposure_adjust::next_time, exposure_adjust::step_to).
std::uint32_t Opt_Snenser(std::int32_t persent, const std::uint16_t* data, std::uint32_t Size,
                          std::uint32_t Shutter_Now);
