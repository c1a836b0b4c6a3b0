// One DS18B20 thermometer on the one-wire line PC1 (external pull-up, no internal
// pull), bit-banged with the microsecond delay and addressed with skip ROM.
// Loop context only; every call blocks the loop while the line is worked.
#pragma once

#include <array>
#include <cstdint>

inline constexpr std::uint8_t DS18B20_CMD_SKIP_ROM = 0xCC;
inline constexpr std::uint8_t DS18B20_CMD_CONVERT_T = 0x44;
inline constexpr std::uint8_t DS18B20_CMD_READ_SCRATCHPAD = 0xBE;
inline constexpr std::size_t DS18B20_SCRATCHPAD_BYTES = 9;  // 8 data bytes, then their CRC-8

using DS18B20_Scratchpad = std::array<std::uint8_t, DS18B20_SCRATCHPAD_BYTES>;

// Starts the microsecond timer and the line, waits 1 s, checks presence and, when
// a device answers, starts its first conversion. Returns 1 when a device answered,
// 0 otherwise.
std::uint8_t DS18B20_Init();

// The temperature in degrees Celsius, only ever from a conversion that the driver
// started on a device that answered, at least 750 ms before it was read: never the
// power-on 85 C. Once such a conversion has had its time, the call reads it (once
// more if its CRC fails) and starts the next one; until then it returns at once
// with the last reading. A quiet NaN when there is none yet (the first conversion
// still runs, or no device answered: then the call starts one), or when the read
// failed (no device, CRC wrong twice, a scratchpad of zeros from a line held low).
float DS18B20_GetTemperature();

// Reset, presence check (result ignored), skip ROM, convert.
void DS18B20_Start();
void DS18B20_Reset();
std::uint8_t DS18B20_Check();  // 1 present, 0 absent; directly after DS18B20_Reset
void DS18B20_WriteByte(std::uint8_t data);  // bit 0 first
void DS18B20_Write_Bit(std::uint8_t bit);   // 1 writes a one, anything else a zero
std::uint8_t DS18B20_ReadByte();            // bit 0 first
std::uint8_t DS18B20_Read_Bit();
void DS18B20_OUTPUT();
void DS18B20_INPUT();
void DS18B20_Stop();  // line to output, driven high (its state between readings)

// Dallas/Maxim CRC-8 (reflected polynomial 0x8C, initial value 0) over `bytes`.
[[nodiscard]] std::uint8_t DS18B20_Crc8(const std::uint8_t* bytes, std::size_t count);

// Degrees Celsius of a raw temperature register value (two's complement, 1/16 C).
[[nodiscard]] float DS18B20_RawToCelsius(std::uint16_t value);
