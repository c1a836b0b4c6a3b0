// The automatic exposure adjustment: one step (the time a frame's peak asks for,
// sent to the module, which then settles), and the sequence of steps from the host's
// start command to the time it settles on. It remembers which times the adjustment has
// tried, so that it always ends. Opt_Snenser (communication) is one step on its own.
//
// It ends when a step finds the peak in the window, cannot change the time (the
// range's end), or would go back to a time already tried (the peak jumps across
// the window between two neighbouring times): then it settles on the shorter of the
// two, so a peak above the window is never kept where a shorter time exists. Every
// step moves to a time not tried before, all within 11..99 ms, so an adjustment
// makes at most kMaxSteps steps of one second each. It also ends, keeping
// the time it has, when the sensor sends no frame for kSensorSilentMs.
//
// Loop context only.
#pragma once

#include <cstdint>

namespace exposure_adjust {

inline constexpr std::uint32_t kTargetPercent = 90;
inline constexpr std::uint32_t kMinShutterMs = 10;   // exclusive: steps are made from 11 ...
inline constexpr std::uint32_t kMaxShutterMs = 100;  // ... to 99 ms
inline constexpr std::uint32_t kSettleMs = 1000;
inline constexpr std::uint32_t kMaxSteps = kMaxShutterMs - kMinShutterMs - 1;  // 89
// A frame comes at least every integration time (at most 99 ms in the range) once a
// step's one-second settling is over; two seconds without one means the sensor is silent.
inline constexpr std::uint32_t kSensorSilentMs = 2000;

// Starts an adjustment at tick `now_ms`; `gate_edges` is the sensor gate's edge count
// when the start command was acted on. Only a frame that began at a later edge is
// stepped on.
void start(std::uint32_t gate_edges, std::uint32_t now_ms);

// Whether a frame that began at gate edge `frame_edge` was integrated after the start.
[[nodiscard]] bool counts_frame(std::uint32_t frame_edge);

// The loop took a frame at tick `now_ms`, or a step's wait ended then: the sensor is
// not silent, counted from there.
void sensor_heard(std::uint32_t now_ms);
// No frame for longer than kSensorSilentMs before tick `now_ms`.
[[nodiscard]] bool sensor_silent(std::uint32_t now_ms);

struct ExposureStep {
  bool finished;       // the adjustment has ended
  bool waited;         // a time was sent and the step waited for the module to settle
  std::uint32_t time;  // the integration time now in force, in ms
};

// One step on a frame taken at integration time `shutter_now`.
[[nodiscard]] ExposureStep step(const std::uint16_t* frame, std::uint32_t size, std::uint32_t shutter_now);

// The time one step on a frame would go to, or 0 when it makes no step: shutter_now
// outside 11..99, peak within 95..100 % of the target, a peak of 0, or a time that
// cannot change. Otherwise shutter_now x target / peak, rounded toward the window (up
// for a peak below it, down for one above) and kept in 11..99.
[[nodiscard]] std::uint32_t next_time(std::int32_t target_percent, const std::uint16_t* data, std::uint32_t size,
                                      std::uint32_t shutter_now);

// Sends `new_time` to the module, waits kSettleMs for it to settle, and
// returns the time.
std::uint32_t step_to(std::uint32_t new_time);

}  // namespace exposure_adjust
