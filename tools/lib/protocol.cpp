#include "protocol.h"

#include <array>
#include <charconv>

namespace instrument {
namespace {

constexpr std::array<std::string_view, DATA_TYPE_COUNT> DATA_TYPE_NAMES = {
    "raw", "average", "raw-smoothed", "average-smoothed", "moving-average"};

}  // namespace

bool carries_computed_crc(std::span<const std::uint8_t> frame) {
  if (frame.size() < VORN_FRAME_OVERHEAD) return false;
  const std::uint16_t length = vorn::declared_payload_length(frame.data());
  if (frame.size() != std::size_t{length} + VORN_FRAME_OVERHEAD) return false;
  const auto crc = frame.subspan(vorn::kOffsetPayload + length);
  const auto sent = static_cast<std::uint16_t>(crc[0] << 8 | crc[1]);
  return VORN_calcCRC(frame.data() + vorn::kOffsetPayload, length) == sent;
}

std::string_view data_type_name(DataType type) {
  const auto code = static_cast<std::uint8_t>(type);
  return code < DATA_TYPE_COUNT ? DATA_TYPE_NAMES[code] : "unknown";
}

std::optional<DataType> parse_data_type(std::string_view text) {
  for (std::uint8_t code = 0; code < DATA_TYPE_COUNT; ++code) {
    if (text == DATA_TYPE_NAMES[code]) return static_cast<DataType>(code);
  }
  unsigned code = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), code);
  if (error == std::errc{} && end == text.data() + text.size() && !text.empty() && code < DATA_TYPE_COUNT) {
    return static_cast<DataType>(code);
  }
  return std::nullopt;
}

std::string escape_unprintable(std::string_view bytes) {
  constexpr std::string_view HEX = "0123456789ABCDEF";
  std::string shown;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      shown += "\\\\";
    } else if (byte >= 0x20 && byte < 0x7F) {
      shown += c;
    } else {
      shown += "\\x";
      shown += HEX[byte >> 4];
      shown += HEX[byte & 0xF];
    }
  }
  return shown;
}

std::string_view command_name(std::uint8_t command) {
  switch (command) {
    case CMD_GET_IDENTITY: return "get-identity";
    case CMD_SET_INTEGRATION_TIME: return "set-integration-time";
    case CMD_START_EXPOSURE_ADJUST: return "start-exposure-adjust";
    case CMD_GET_INTEGRATION_TIME: return "get-integration-time";
    case CMD_GET_TEMPERATURE: return "get-temperature";
    case CMD_SHUTTER_OPEN: return "shutter-open";
    case CMD_SHUTTER_CLOSE: return "shutter-close";
    case CMD_SET_DATA_TYPE: return "set-data-type";
    case CMD_REQUEST_FRAME: return "request-frame";
    case CMD_GET_DATA_TYPE: return "get-data-type";
    case CMD_REQUEST_FRAME_WITH_STATE: return "request-frame-with-state";
    case CMD_GET_FIRMWARE_VERSION: return "get-firmware-version";
    case CMD_GET_HEALTH_COUNTERS: return "get-health-counters";
    default: return "unknown command";
  }
}

std::string_view health_counter_name(HealthReportField field) {
  switch (field) {
    case HealthReportField::kUptimeMs: return "uptime_ms";
    case HealthReportField::kSensorFramesReceived: return "sensor_frames_received";
    case HealthReportField::kSensorFramesTorn: return "sensor_frames_torn";
    case HealthReportField::kSensorRearmsRefused: return "sensor_rearms_refused";
    case HealthReportField::kSensorLinkRestarts: return "sensor_link_restarts";
    case HealthReportField::kHostBytesDropped: return "host_bytes_dropped";
    case HealthReportField::kHostFramesFailedLength: return "host_frames_failed_length";
    case HealthReportField::kHostFramesFailedCrc: return "host_frames_failed_crc";
    case HealthReportField::kHostBytesGivenUpQuiet: return "host_bytes_given_up_quiet";
    case HealthReportField::kThermometerRetries: return "thermometer_retries";
    case HealthReportField::kThermometerFailures: return "thermometer_failures";
    case HealthReportField::kExposureSteps: return "exposure_steps";
    case HealthReportField::kHostTransmissionsAborted: return "host_transmissions_aborted";
    case HealthReportField::kCount: break;
  }
  return "unknown";
}

}  // namespace instrument
