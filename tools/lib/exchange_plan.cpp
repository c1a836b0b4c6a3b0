#include "exchange_plan.h"

#include <algorithm>

#include <fmt/format.h>

#include "protocol.h"

namespace instrument::serve {
namespace {

// The instrument reads a payload byte that the request does not carry as 0.
std::vector<std::uint8_t> padded_payload(const RequestFrame& request, std::size_t length) {
  std::vector<std::uint8_t> bytes(length, 0);
  std::copy_n(request.payload.begin(), std::min(length, request.payload.size()), bytes.begin());
  return bytes;
}

ExpectedReply fixed(std::uint8_t command, std::uint16_t length) { return {command, length, length, {}}; }

ExpectedReply echo_of(const RequestFrame& request, std::uint16_t length) {
  return {request.command, length, length, padded_payload(request, length)};
}

std::uint32_t requested_time_ms(const RequestFrame& request) {
  const auto bytes = padded_payload(request, TIME_BYTES);
  return read_be32(std::span(bytes).first<4>());
}

std::vector<ExpectedReply> expected_replies(const RequestFrame& request) {
  switch (request.command) {
    case CMD_GET_IDENTITY: return {fixed(CMD_GET_IDENTITY, IDENTITY_BYTES)};
    case CMD_SET_INTEGRATION_TIME: return {echo_of(request, TIME_BYTES)};
    case CMD_START_EXPOSURE_ADJUST:
    case CMD_SHUTTER_OPEN:
    case CMD_SHUTTER_CLOSE: return {echo_of(request, ECHO_BYTE)};
    case CMD_GET_INTEGRATION_TIME: return {fixed(CMD_GET_INTEGRATION_TIME, TIME_BYTES)};
    case CMD_GET_TEMPERATURE: return {fixed(CMD_GET_TEMPERATURE, TEMPERATURE_BYTES)};
    case CMD_SET_DATA_TYPE: {
      std::vector<ExpectedReply> replies{echo_of(request, DATA_TYPE_SETTING_BYTES)};
      // Bit 7 also asks for a frame; a type without frames sends none.
      const std::uint8_t type_byte = request.payload.empty() ? 0 : request.payload[0];
      if ((type_byte & SEND_REQUEST_BIT) != 0 && (type_byte & DATA_TYPE_MASK) < DATA_TYPE_COUNT) {
        replies.push_back(fixed(CMD_REQUEST_FRAME, FRAME_PAYLOAD_BYTES));
      }
      return replies;
    }
    case CMD_REQUEST_FRAME: return {fixed(CMD_REQUEST_FRAME, FRAME_PAYLOAD_BYTES)};
    case CMD_GET_DATA_TYPE: return {fixed(CMD_GET_DATA_TYPE, DATA_TYPE_BYTES)};
    case CMD_REQUEST_FRAME_WITH_STATE: return {fixed(CMD_REQUEST_FRAME_WITH_STATE, FRAME_WITH_STATE_BYTES)};
    case CMD_GET_FIRMWARE_VERSION: return {{CMD_GET_FIRMWARE_VERSION, MIN_VERSION_BYTES, MAX_VERSION_BYTES, {}}};
    case CMD_GET_HEALTH_COUNTERS: return {{CMD_GET_HEALTH_COUNTERS, MIN_HEALTH_BYTES, MAX_HEALTH_BYTES, {}}};
    default: return {{request.command, 0, kLargestReplyPayload, {}}};
  }
}

}  // namespace

ExchangePlan plan_exchange(const RequestFrame& request, Clock::duration margin) {
  ExchangePlan plan{expected_replies(request), {}};
  std::size_t line_bytes = request.bytes.size();
  for (const auto& reply : plan.replies) line_bytes += std::size_t{reply.max_length} + VORN_FRAME_OVERHEAD;
  plan.timeout = line_time(line_bytes) + kFirmwareTurn + margin;
  if (request.command == CMD_GET_TEMPERATURE) plan.timeout += kThermometerAllowance;
  return plan;
}

std::string describe_request(const RequestFrame& request) {
  const auto name = command_name(request.command);
  const std::uint8_t first = request.payload.empty() ? 0 : request.payload[0];
  switch (request.command) {
    case CMD_SET_INTEGRATION_TIME: return fmt::format("{} {} ms", name, requested_time_ms(request));
    case CMD_SHUTTER_OPEN:
    case CMD_SHUTTER_CLOSE: return fmt::format("{} {}", name, first);
    case CMD_SET_DATA_TYPE: {
      const auto block = padded_payload(request, DATA_TYPE_SETTING_BYTES)[4];
      return fmt::format("{} {} block {}{}", name, data_type_name(static_cast<DataType>(first & DATA_TYPE_MASK)), block,
                         (first & SEND_REQUEST_BIT) != 0 ? " and a frame" : "");
    }
    default:
      if (name == command_name(0)) return fmt::format("command 0x{:02X}", request.command);
      return std::string(name);
  }
}

}  // namespace instrument::serve
