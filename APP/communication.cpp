#include "communication.h"

#include <algorithm>
#include <array>

#include "big_endian.h"
#include "board_handles.h"
#include "sensor_link.h"

namespace {

constexpr std::uint32_t US_PER_MS = 1000;
constexpr std::uint32_t LARGEST_EXACT_MS = 0xFFFFFFFFu / US_PER_MS;  // 4294967
constexpr double FULL_SCALE = 65535.0;
constexpr double WINDOW_LOW_FRACTION = 0.95;

constexpr std::uint32_t shutter_time_us(std::uint32_t ms) {
  return ms > LARGEST_EXACT_MS ? 0xFFFFFFFFu : ms * US_PER_MS;
}

std::uint32_t peak_of(const std::uint16_t* data, std::uint32_t size) {
  std::uint32_t peak = 0;
  for (std::uint32_t i = 0; i < size; ++i) {
    if (data[i] > peak) peak = data[i];
  }
  return peak;
}

}  // namespace

void Send_Shutter_Time(std::uint32_t shutter_time) {
  const std::uint32_t tt = shutter_time_us(shutter_time);
  static_assert(SENSOR_COMMAND_BYTES == 4, "the command is the time in microseconds, one 32-bit word");
  std::array<std::uint8_t, SENSOR_COMMAND_BYTES> t_buff{};
  put_be32(t_buff.data(), tt);

  Sensor_Command_Begin();  // sets UE and holds it set until the command is out
  (void)HAL_UART_Transmit(&huart2, t_buff.data(), SENSOR_COMMAND_BYTES, SENSOR_COMMAND_TIMEOUT_MS);
  Sensor_Command_End();
}

std::uint32_t Opt_Snenser_Next_Time(std::int32_t persent, const std::uint16_t* data, std::uint32_t Size,
                                    std::uint32_t Shutter_Now) {
  const auto maxvalue = static_cast<std::int32_t>(persent * FULL_SCALE / 100.0);
  const auto maxvaluenow = static_cast<std::int32_t>(peak_of(data, Size));

  if (Shutter_Now <= EXPOSURE_MIN_SHUTTER_MS || Shutter_Now >= EXPOSURE_MAX_SHUTTER_MS) return 0;
  const bool below_window = static_cast<double>(maxvaluenow) < WINDOW_LOW_FRACTION * static_cast<double>(maxvalue);
  if (!below_window && maxvaluenow <= maxvalue) return 0;  // in the window
  // A dark frame gives no scale to step by.
  if (maxvaluenow == 0) return 0;

  // Scaling by target / peak converges on the window: a saturated frame gets a
  // shorter time, a dim one a longer time. Rounding toward the window makes every
  // step change the time by at least 1 ms until the range's end stops it. At most
  // 99 x 65535: no overflow.
  const std::uint32_t scaled = Shutter_Now * static_cast<std::uint32_t>(maxvalue);
  const auto peak = static_cast<std::uint32_t>(maxvaluenow);
  const std::uint32_t rounded = below_window ? (scaled + peak - 1) / peak : scaled / peak;
  const std::uint32_t new_time = std::clamp(rounded, EXPOSURE_MIN_SHUTTER_MS + 1, EXPOSURE_MAX_SHUTTER_MS - 1);
  return new_time == Shutter_Now ? 0 : new_time;
}

std::uint32_t Opt_Snenser_Step_To(std::uint32_t new_time) {
  Send_Shutter_Time(new_time);
  HAL_Delay(EXPOSURE_SETTLE_MS);
  return new_time;
}

std::uint32_t Opt_Snenser(std::int32_t persent, const std::uint16_t* data, std::uint32_t Size,
                          std::uint32_t Shutter_Now) {
  const std::uint32_t new_time = Opt_Snenser_Next_Time(persent, data, Size, Shutter_Now);
  return new_time == 0 ? 0 : Opt_Snenser_Step_To(new_time);
}
