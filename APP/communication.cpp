#include "communication.h"

#include <array>

#include "board_handles.h"
#include "mymain.h"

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
  const std::array<std::uint8_t, SENSOR_COMMAND_BYTES> t_buff = {
      static_cast<std::uint8_t>(tt >> 24), static_cast<std::uint8_t>(tt >> 16), static_cast<std::uint8_t>(tt >> 8),
      static_cast<std::uint8_t>(tt)};

  Sensor_Command_Begin();  // sets UE and holds it set until the command is out
  (void)HAL_UART_Transmit(&huart2, t_buff.data(), SENSOR_COMMAND_BYTES, SENSOR_COMMAND_TIMEOUT_MS);
  Sensor_Command_End();
}

std::uint32_t Opt_Snenser(std::int32_t persent, const std::uint16_t* data, std::uint32_t Size,
                          std::uint32_t Shutter_Now) {
  const auto maxvalue = static_cast<std::int32_t>(persent * FULL_SCALE / 100.0);
  const auto maxvaluenow = static_cast<std::int32_t>(peak_of(data, Size));

  if (Shutter_Now <= EXPOSURE_MIN_SHUTTER_MS || Shutter_Now >= EXPOSURE_MAX_SHUTTER_MS) return 0;
  const bool in_window = static_cast<double>(maxvaluenow) >= WINDOW_LOW_FRACTION * static_cast<double>(maxvalue) &&
                         maxvaluenow <= maxvalue;
  if (in_window) return 0;
  // A dark frame gives no scale to step by.
  if (maxvaluenow == 0) return 0;

  // Scaling by target / peak converges on the window: a saturated frame gets a
  // shorter time, a dim one a longer time. At most 99 x 65535: no overflow.
  const std::uint32_t new_time =
      Shutter_Now * static_cast<std::uint32_t>(maxvalue) / static_cast<std::uint32_t>(maxvaluenow);
  Send_Shutter_Time(new_time);
  HAL_Delay(EXPOSURE_SETTLE_MS);
  return new_time;
}
