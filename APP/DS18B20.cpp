#include "DS18B20.h"

#include <limits>

#include "delay.h"
#include "stm32h7xx_hal.h"

namespace {

constexpr std::uint16_t LINE_PIN = GPIO_PIN_1;  // PC1

// Line timings in microseconds (each phase lasts at least this long).
constexpr std::uint32_t RESET_LOW_US = 750;
constexpr std::uint32_t RESET_RECOVERY_US = 15;
constexpr std::uint32_t PRESENCE_POLLS = 200;
constexpr std::uint32_t PRESENCE_END_POLLS = 240;
constexpr std::uint32_t PRESENCE_TAIL_US = 480;
constexpr std::uint32_t SLOT_SHORT_US = 2;
constexpr std::uint32_t SLOT_LONG_US = 60;
constexpr std::uint32_t READ_SAMPLE_US = 12;  // sampled within 15 us of the falling edge
constexpr std::uint32_t READ_RECOVERY_US = 50;
constexpr std::uint32_t POWER_SETTLE_MS = 1000;

constexpr std::uint32_t CONVERSION_MS = 750;  // 12-bit conversion, worst case

constexpr std::uint8_t CRC8_POLY_REFLECTED = 0x8C;
constexpr std::uint16_t NEGATIVE_RANGE = 0xF800;  // the five sign-extension bits all set
constexpr double CELSIUS_PER_COUNT = 0.0625;

void configure_line(std::uint32_t mode) {
  GPIO_InitTypeDef line{};
  line.Pin = LINE_PIN;
  line.Mode = mode;
  line.Pull = GPIO_NOPULL;  // the high level comes from the external pull-up
  line.Speed = GPIO_SPEED_FREQ_LOW;
  HAL_GPIO_Init(GPIOC, &line);
}

void drive_line(GPIO_PinState level) { HAL_GPIO_WritePin(GPIOC, LINE_PIN, level); }

bool line_is_high() { return HAL_GPIO_ReadPin(GPIOC, LINE_PIN) == GPIO_PIN_SET; }

// Until the conversion that DS18B20_Init starts has ended, the device's register
// still holds its power-on value (85 C), which is no reading. The only state the
// driver keeps: when that first conversion began, while it may still be running.
bool first_conversion_running;
std::uint32_t first_conversion_started_ms;

bool still_in_first_conversion() {
  if (first_conversion_running && HAL_GetTick() - first_conversion_started_ms >= CONVERSION_MS) {
    first_conversion_running = false;
  }
  return first_conversion_running;
}

void write_slot(bool one) {
  drive_line(GPIO_PIN_RESET);
  Delay_us(one ? SLOT_SHORT_US : SLOT_LONG_US);
  drive_line(GPIO_PIN_SET);
  Delay_us(one ? SLOT_LONG_US : SLOT_SHORT_US);
}

bool all_zero(const DS18B20_Scratchpad& pad) {
  for (const std::uint8_t byte : pad) {
    if (byte != 0) return false;
  }
  return true;
}

}  // namespace

void DS18B20_OUTPUT() { configure_line(GPIO_MODE_OUTPUT_PP); }

void DS18B20_INPUT() { configure_line(GPIO_MODE_INPUT); }

void DS18B20_Reset() {
  DS18B20_OUTPUT();
  drive_line(GPIO_PIN_RESET);
  Delay_us(RESET_LOW_US);
  drive_line(GPIO_PIN_SET);
  Delay_us(RESET_RECOVERY_US);
}

std::uint8_t DS18B20_Check() {
  DS18B20_INPUT();
  std::uint32_t retry = 0;
  while (line_is_high() && retry < PRESENCE_POLLS) {
    ++retry;
    Delay_us(1);
  }
  if (retry >= PRESENCE_POLLS) return 0;

  retry = 0;
  while (!line_is_high() && retry < PRESENCE_END_POLLS) {
    ++retry;
    Delay_us(1);
  }
  Delay_us(PRESENCE_TAIL_US);
  return 1;
}

void DS18B20_Write_Bit(std::uint8_t bit) {
  DS18B20_OUTPUT();
  write_slot(bit == 1);
}

void DS18B20_WriteByte(std::uint8_t data) {
  DS18B20_OUTPUT();
  for (int i = 0; i < 8; ++i) {
    write_slot((data & 1u) != 0);
    data = static_cast<std::uint8_t>(data >> 1);
  }
}

std::uint8_t DS18B20_Read_Bit() {
  DS18B20_OUTPUT();
  drive_line(GPIO_PIN_RESET);
  Delay_us(SLOT_SHORT_US);
  drive_line(GPIO_PIN_SET);
  DS18B20_INPUT();
  Delay_us(READ_SAMPLE_US);
  const std::uint8_t bit = line_is_high() ? 1 : 0;
  Delay_us(READ_RECOVERY_US);
  return bit;
}

std::uint8_t DS18B20_ReadByte() {
  std::uint8_t data = 0;
  for (int i = 0; i < 8; ++i) {
    data = static_cast<std::uint8_t>((data >> 1) | (DS18B20_Read_Bit() << 7));
  }
  return data;
}

void DS18B20_Stop() {
  DS18B20_OUTPUT();
  drive_line(GPIO_PIN_SET);
}

void DS18B20_Start() {
  DS18B20_Reset();
  (void)DS18B20_Check();
  DS18B20_WriteByte(DS18B20_CMD_SKIP_ROM);
  DS18B20_WriteByte(DS18B20_CMD_CONVERT_T);
}

std::uint8_t DS18B20_Crc8(const std::uint8_t* bytes, std::size_t count) {
  std::uint8_t crc = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t byte = bytes[i];
    for (int bit = 0; bit < 8; ++bit) {
      const bool mix = ((crc ^ byte) & 1u) != 0;
      crc = static_cast<std::uint8_t>(crc >> 1);
      if (mix) crc ^= CRC8_POLY_REFLECTED;
      byte = static_cast<std::uint8_t>(byte >> 1);
    }
  }
  return crc;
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
  constexpr float NO_READING = std::numeric_limits<float>::quiet_NaN();  // 7F C0 00 00 on the link

  // No reading yet; answering at once keeps the loop, and the host link, going.
  if (still_in_first_conversion()) return NO_READING;
  DS18B20_Start();
  DS18B20_Reset();
  const std::uint8_t check = DS18B20_Check();
  if (check == 0) {
    DS18B20_Stop();
    return NO_READING;
  }
  DS18B20_WriteByte(DS18B20_CMD_SKIP_ROM);
  DS18B20_WriteByte(DS18B20_CMD_READ_SCRATCHPAD);
  DS18B20_Scratchpad pad{};
  for (std::uint8_t& byte : pad) byte = DS18B20_ReadByte();
  DS18B20_Stop();

  // A failed read must not look like a temperature: the CRC catches noise and a
  // missing device (all ones), the zero test a line held low (whose CRC is 0 too).
  const bool crc_ok = DS18B20_Crc8(pad.data(), DS18B20_SCRATCHPAD_BYTES - 1) == pad[DS18B20_SCRATCHPAD_BYTES - 1];
  if (!crc_ok || all_zero(pad)) return NO_READING;

  const std::uint8_t Low_Byte = pad[0];
  const std::uint8_t Hight_Byte = pad[1];
  return DS18B20_RawToCelsius(static_cast<std::uint16_t>(Hight_Byte * 256 + Low_Byte));
}

std::uint8_t DS18B20_Init() {
  Delay_Init();
  RCC->AHB4ENR = RCC->AHB4ENR | RCC_AHB4ENR_GPIOCEN;
  (void)RCC->AHB4ENR;  // read back: the port clock runs before the port is touched
  DS18B20_OUTPUT();
  drive_line(GPIO_PIN_SET);
  HAL_Delay(POWER_SETTLE_MS);
  DS18B20_Reset();
  const std::uint8_t present = DS18B20_Check();
  first_conversion_running = present != 0;
  if (first_conversion_running) {
    DS18B20_WriteByte(DS18B20_CMD_SKIP_ROM);
    DS18B20_WriteByte(DS18B20_CMD_CONVERT_T);
    first_conversion_started_ms = HAL_GetTick();
  }
  return present;
}
