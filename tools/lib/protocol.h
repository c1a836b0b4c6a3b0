// What the instrument speaks on its host link: command codes, data types and
// the sizes of their payloads. Frames themselves are built and checked by the
// firmware's own codec (VORN_Method.h), which this library links.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "frame_format.h"
#include "health_report.h"
#include "host_commands.h"
#include "VORN_Method.h"

namespace instrument {

// The instrument never acts on a frame with an empty payload, so commands
// without arguments carry this one filler byte.
inline constexpr std::uint8_t FILLER_BYTE = 0x00;

inline constexpr std::size_t FRAME_PAYLOAD_BYTES = PIXEL_FRAME_BYTES;  // PIXEL_COUNT little-endian u16 values

// Reply payload sizes.
inline constexpr std::uint16_t IDENTITY_BYTES = 8;   // "QZ7-" and four digits of the serial number
inline constexpr std::uint16_t TIME_BYTES = 4;       // milliseconds, big-endian
inline constexpr std::uint16_t TEMPERATURE_BYTES = 4;  // IEEE 754 single, big-endian
inline constexpr std::uint16_t ECHO_BYTE = 1;        // start-adjust and shutter echoes
inline constexpr std::uint16_t DATA_TYPE_SETTING_BYTES = 5;  // type, 3 unused, block length
inline constexpr std::uint16_t DATA_TYPE_BYTES = 1;
// Frame with its acquisition state: the state block, then the frame as a
// plain frame request returns it.
inline constexpr std::uint16_t STATE_BLOCK_BYTES = 24;
inline constexpr std::uint16_t FRAME_WITH_STATE_BYTES = STATE_BLOCK_BYTES + FRAME_PAYLOAD_BYTES;
inline constexpr std::uint8_t STATE_LAYOUT = 1;  // the only state-block layout this library reads
// Firmware version: printable "key=value;key=value" text.
inline constexpr std::uint16_t MIN_VERSION_BYTES = 1;
inline constexpr std::uint16_t MAX_VERSION_BYTES = 64;
// Health counters: a 4-byte header (layout, counter count, 2 reserved), then 4
// bytes a counter; a newer firmware of the same layout may send more counters.
inline constexpr std::uint16_t MIN_HEALTH_BYTES = HEALTH_REPORT_HEADER_BYTES;
inline constexpr std::uint16_t MAX_HEALTH_BYTES = HEALTH_REPORT_HEADER_BYTES + 4 * 255;

// Times, the temperature and the state block's counts: 32 bits, most
// significant byte first.
inline std::uint32_t read_be32(std::span<const std::uint8_t, 4> bytes) {
  return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 | bytes[3];
}

// Whether `frame` (header to CRC, as long as its header declares) carries the
// CRC computed over its payload. The instrument always sends the computed one,
// so the EE EE bypass that a request may use does not make a reply intact.
bool carries_computed_crc(std::span<const std::uint8_t> frame);

// The host line: 921600 baud nominal (923077 actual), 10 bits a byte.
inline constexpr std::chrono::microseconds line_time(std::size_t bytes) {
  return std::chrono::microseconds(bytes * 10 * 1'000'000 / 923'077 + 1);
}
// A frame with its state on the line (1061 bytes, about 11.5 ms): the shortest
// time in which a host can see one frame after another.
inline constexpr auto kFrameWithStateLineTime = line_time(FRAME_WITH_STATE_BYTES + VORN_FRAME_OVERHEAD);
// The sensor delivers a frame every integration time, and never faster than its
// 1032-byte transfer: from this integration time on, a frame with its state fits
// on the line between two frames, so a host that keeps its requests ahead sees
// every one.
inline constexpr std::uint32_t kShortestCarriedTimeMs = 12;
static_assert(kFrameWithStateLineTime < std::chrono::milliseconds(kShortestCarriedTimeMs));

// The instrument tells the sensor module the time in microseconds as a 32-bit
// number: beyond this many milliseconds it would be told a different time.
inline constexpr std::uint32_t MAX_INTEGRATION_TIME_MS = 4294967;
// The automatic exposure adjustment only makes steps strictly inside 10..100 ms.
inline constexpr std::uint32_t MIN_ADJUSTABLE_TIME_MS = 11;
inline constexpr std::uint32_t MAX_ADJUSTABLE_TIME_MS = 99;
// It aims the brightest value of a raw frame at 90 % of full scale (65535),
// truncated, and stops once the peak lies from 95 % of that up to it.
inline constexpr std::uint16_t EXPOSURE_TARGET_PEAK = 90 * 65535 / 100;
inline constexpr std::uint16_t EXPOSURE_WINDOW_LOW = (95 * EXPOSURE_TARGET_PEAK + 99) / 100;  // rounded up
inline constexpr std::uint16_t EXPOSURE_WINDOW_HIGH = EXPOSURE_TARGET_PEAK;
static_assert(EXPOSURE_WINDOW_LOW == 56032 && EXPOSURE_WINDOW_HIGH == 58981);

// Which variant of the newest frame the instrument sends on a frame request.
enum class DataType : std::uint8_t {
  Raw = DATA_TYPE_RAW,                          // the newest sensor frame
  Average = DATA_TYPE_AVERAGE,                  // block average over the block length
  RawSmoothed = DATA_TYPE_RAW_SMOOTHED,         // raw frame, Gaussian smoothed
  AverageSmoothed = DATA_TYPE_AVERAGE_SMOOTHED, // block average, smoothed
  MovingAverage = DATA_TYPE_MOVING_AVERAGE,     // mean of the last ten frames
};
inline constexpr std::uint8_t DATA_TYPE_COUNT = 5;  // codes 5..127 make the instrument send nothing

// The types whose frames are block averages: their block length and fill mean something.
inline constexpr bool is_block_average(DataType type) {
  return type == DataType::Average || type == DataType::AverageSmoothed;
}

// Name used on the command line and in files ("raw", "moving-average", ...);
// codes without a data type give "unknown".
std::string_view data_type_name(DataType type);
// Accepts a name or its code ("average" or "1").
std::optional<DataType> parse_data_type(std::string_view text);

// The two shutters; shutter 1 lets the light onto the sensor.
enum class Shutter : std::uint8_t { One = 1, Two = 2 };

// Text from the device as a terminal may show it: printable ASCII as it is,
// a backslash as "\\", anything else as "\xNN".
std::string escape_unprintable(std::string_view bytes);

// Protocol name of a command, for messages ("get-identity").
std::string_view command_name(std::uint8_t command);

// Name of a health counter as the tools print it ("sensor_frames_torn").
std::string_view health_counter_name(HealthReportField field);

}  // namespace instrument
