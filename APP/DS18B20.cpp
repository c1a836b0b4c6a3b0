#include "DS18B20.h"

#include <cmath>
#include <limits>
#include <span>

#include "health_counters.h"
#include "one_wire_bus.h"
#include "stm32h7xx_hal.h"

namespace {

constexpr std::uint32_t POWER_SETTLE_MS = 1000;

// A 12-bit conversion takes up to 750 ms; the tick may stand up to 1 ms behind the
// moment the conversion began.
constexpr std::uint32_t CONVERSION_MS = 751;
constexpr int SCRATCHPAD_READS = 2;  // a read whose CRC fails is read once more

constexpr std::uint16_t NEGATIVE_RANGE = 0xF800;  // the five sign-extension bits all set
constexpr double CELSIUS_PER_COUNT = 0.0625;

constexpr float NO_READING = std::numeric_limits<float>::quiet_NaN();  // 7F C0 00 00 on the link

// The driver reports only what a conversion of its own, started on a device that
// answered, has measured: never the power-on value (85 C) that the register holds
// until a first conversion ends.
struct ThermometerState {
  bool conversion_started;  // by DS18B20_Start, on a device that answered
  std::uint32_t conversion_started_ms;
  float last_reading;  // of the last conversion read; NaN while there is none (set by DS18B20_Init)
};
ThermometerState thermometer;

bool conversion_finished() { return HAL_GetTick() - thermometer.conversion_started_ms >= CONVERSION_MS; }

bool all_zero(const DS18B20_Scratchpad& pad) {
  for (const std::uint8_t byte : pad) {
    if (byte != 0) return false;
  }
  return true;
}

// A failed read must not look like a temperature: the CRC catches noise and a
// missing device (all ones), the zero test a line held low (whose CRC is 0 too).
float read_scratchpad() {
  one_wire_bus::reset();
  if (!one_wire_bus::detect_presence()) return NO_READING;
  one_wire_bus::write_byte(DS18B20_CMD_SKIP_ROM);
  one_wire_bus::write_byte(DS18B20_CMD_READ_SCRATCHPAD);
  DS18B20_Scratchpad pad{};
  for (std::uint8_t& byte : pad) byte = one_wire_bus::read_byte();
  const bool crc_ok = one_wire_bus::crc8(std::span(pad).first(DS18B20_SCRATCHPAD_BYTES - 1)) ==
                      pad[DS18B20_SCRATCHPAD_BYTES - 1];
  if (!crc_ok || all_zero(pad)) return NO_READING;
  const std::uint8_t Low_Byte = pad[0];
  const std::uint8_t Hight_Byte = pad[1];
  return DS18B20_RawToCelsius(static_cast<std::uint16_t>(Hight_Byte * 256 + Low_Byte));
}

}  // namespace

void DS18B20_OUTPUT() { one_wire_bus::line_to_output(); }

void DS18B20_INPUT() { one_wire_bus::line_to_input(); }

void DS18B20_Reset() { one_wire_bus::reset(); }

std::uint8_t DS18B20_Check() { return one_wire_bus::detect_presence() ? 1 : 0; }

void DS18B20_Write_Bit(std::uint8_t bit) { one_wire_bus::write_bit(bit == 1); }

void DS18B20_WriteByte(std::uint8_t data) { one_wire_bus::write_byte(data); }

std::uint8_t DS18B20_Read_Bit() { return one_wire_bus::read_bit() ? 1 : 0; }

std::uint8_t DS18B20_ReadByte() { return one_wire_bus::read_byte(); }

void DS18B20_Stop() { one_wire_bus::set_idle(); }

void DS18B20_Start() {
  one_wire_bus::reset();
  thermometer.conversion_started = one_wire_bus::detect_presence();
  if (thermometer.conversion_started) {
    one_wire_bus::write_byte(DS18B20_CMD_SKIP_ROM);
    one_wire_bus::write_byte(DS18B20_CMD_CONVERT_T);
    thermometer.conversion_started_ms = HAL_GetTick();
  }
}

float DS18B20_RawToCelsius(std::uint16_t value) {
  double temperture = 0.0;
  if ((value & NEGATIVE_RANGE) == NEGATIVE_RANGE) {
    const auto magnitude = static_cast<std::uint16_t>(-value);
    temperture = magnitude * -CELSIUS_PER_COUNT;
  } else {
    temperture = value * CELSIUS_PER_COUNT;
  }
  return static_cast<float>(temperture);  // exact: at most 16 significant bits
}

float DS18B20_GetTemperature() {
  // While the conversion runs, the last reading stands; answering at once keeps the
  // loop, and the host link, going.
  if (thermometer.conversion_started && !conversion_finished()) return thermometer.last_reading;
  float reading = NO_READING;
  if (thermometer.conversion_started) {
    for (int attempt = 0; attempt < SCRATCHPAD_READS && std::isnan(reading); ++attempt) {
      if (attempt > 0) health::count(health::counters.thermometer_retries);
      reading = read_scratchpad();
    }
    if (std::isnan(reading)) health::count(health::counters.thermometer_failures);
  }
  thermometer.last_reading = reading;
  DS18B20_Start();
  one_wire_bus::set_idle();
  return thermometer.last_reading;
}

std::uint8_t DS18B20_Init() {
  one_wire_bus::init();
  HAL_Delay(POWER_SETTLE_MS);
  thermometer.last_reading = NO_READING;
  DS18B20_Start();
  one_wire_bus::set_idle();
  return thermometer.conversion_started ? 1 : 0;
}
