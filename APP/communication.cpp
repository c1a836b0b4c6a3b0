#include "communication.h"

#include <array>

#include "big_endian.h"
#include "board_handles.h"
#include "exposure_adjust.h"
#include "sensor_link.h"

namespace {

constexpr std::uint32_t US_PER_MS = 1000;
constexpr std::uint32_t LARGEST_EXACT_MS = 0xFFFFFFFFu / US_PER_MS;  // 4294967

constexpr std::uint32_t shutter_time_us(std::uint32_t ms) {
  return ms > LARGEST_EXACT_MS ? 0xFFFFFFFFu : ms * US_PER_MS;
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

std::uint32_t Opt_Snenser(std::int32_t persent, const std::uint16_t* data, std::uint32_t Size,
                          std::uint32_t Shutter_Now) {
  const std::uint32_t new_time = exposure_adjust::next_time(persent, data, Size, Shutter_Now);
  return new_time == 0 ? 0 : exposure_adjust::step_to(new_time);
}
