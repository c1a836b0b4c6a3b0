#include "VORN_Method.h"

#include <array>
#include <cstring>

namespace {

using vorn::kOffsetCommand;
using vorn::kOffsetPayload;

// The input must hold the whole frame: payload + 7 bytes.
bool holds_frame(std::uint16_t available, std::uint16_t payload_length) {
  return static_cast<std::int32_t>(payload_length) < static_cast<std::int32_t>(available) - 6;
}

// CRC bytes EE EE skip the check; otherwise they must equal the payload's CRC.
bool crc_accepted(const std::uint8_t* frame, std::uint16_t payload_length) {
  const std::uint8_t high = frame[kOffsetPayload + payload_length];
  const std::uint8_t low = frame[kOffsetPayload + payload_length + 1];
  if (high == VORN_CRC_BYPASS && low == VORN_CRC_BYPASS) return true;
  const std::uint16_t carried = static_cast<std::uint16_t>((high << 8) | low);
  return carried == VORN_calcCRC(frame + kOffsetPayload, payload_length);
}

// Length and CRC tests shared by the decoders; returns the payload length or an error.
std::int32_t check_length_and_crc(const std::uint8_t* frame, std::uint16_t available) {
  const std::uint16_t payload_length = vorn::declared_payload_length(frame);
  if (!holds_frame(available, payload_length)) return VORN_ERR_LENGTH;
  if (!crc_accepted(frame, payload_length)) return VORN_ERR_CRC;
  return payload_length;
}

// CRC-16/KERMIT of one byte value from a zero register: the reflected polynomial
// 0x8408 shifted through eight times.
constexpr std::array<std::uint16_t, 256> make_crc_table() {
  std::array<std::uint16_t, 256> table{};
  for (std::uint32_t value = 0; value < 256; ++value) {
    std::uint32_t crc = value;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1u) != 0 ? (crc >> 1) ^ 0x8408u : crc >> 1;
    table[value] = static_cast<std::uint16_t>(crc);
  }
  return table;
}
constexpr std::array<std::uint16_t, 256> kCrcTable = make_crc_table();

}  // namespace

std::uint16_t VORN_calcCRC(const std::uint8_t* pBuffer, std::uint16_t bufferSize) {
  // A byte at a time through a table of the eight shift-and-XOR steps of each byte
  // value (built at compile time from the bit loop, 512 bytes of flash): about six
  // instructions a byte instead of ~28. This runs over every data frame between the
  // request and the frame's first byte. The host tests check it against the bit loop
  // for every register value and every byte.
  std::uint32_t crc = 0x0000;
  for (std::uint16_t i = 0; i < bufferSize; ++i) crc = (crc >> 8) ^ kCrcTable[(crc ^ pBuffer[i]) & 0xFFu];
  return static_cast<std::uint16_t>(crc);
}

void vorn::write_header(std::uint8_t command, std::uint16_t length, std::uint8_t* frame) {
  frame[0] = VORN_HEADER_0;
  frame[1] = VORN_HEADER_1;
  frame[kOffsetCommand] = command;
  frame[kOffsetLengthHigh] = static_cast<std::uint8_t>(length >> 8);
  frame[kOffsetLengthLow] = static_cast<std::uint8_t>(length & 0xFFu);
}

void vorn::write_crc(std::uint16_t length, std::uint8_t* frame) {
  const std::uint16_t crc = VORN_calcCRC(frame + kOffsetPayload, length);
  frame[kOffsetPayload + length] = static_cast<std::uint8_t>(crc >> 8);
  frame[kOffsetPayload + length + 1] = static_cast<std::uint8_t>(crc & 0xFFu);
}

std::int32_t VORN_Protocol_Pack(std::uint8_t Command, std::uint16_t LenthofIn, const std::uint8_t* BufferIn,
                                std::uint8_t* PackData) {
  if (PackData == nullptr || (LenthofIn != 0 && BufferIn == nullptr)) return VORN_ERR_PACK;
  vorn::write_header(Command, LenthofIn, PackData);
  if (LenthofIn != 0) std::memcpy(PackData + kOffsetPayload, BufferIn, LenthofIn);
  vorn::write_crc(LenthofIn, PackData);
  return static_cast<std::int32_t>(LenthofIn) + VORN_FRAME_OVERHEAD;
}

std::int32_t VORN_STM32_Protocol_Unpack(const std::uint8_t* PackData, std::uint16_t LenthofIn,
                                        std::uint8_t* Command, std::uint8_t* BufferOut) {
  if (BufferOut == nullptr || PackData == nullptr) return VORN_ERR_NULL;
  if (!vorn::starts_with_header(PackData)) return VORN_ERR_HEADER;
  const std::int32_t result = check_length_and_crc(PackData, LenthofIn);
  if (result <= 0) return result;
  if (Command != nullptr) *Command = PackData[kOffsetCommand];
  std::memcpy(BufferOut, PackData + kOffsetPayload, static_cast<std::size_t>(result));
  return result;
}

std::int32_t VORN_Protocol_Unpack(const std::uint8_t* PackData, std::uint16_t LenthofIn, std::uint8_t Command,
                                  std::uint8_t* BufferOut) {
  if (BufferOut == nullptr || PackData == nullptr) return VORN_ERR_NULL;
  if (!vorn::starts_with_header(PackData)) return VORN_ERR_HEADER;
  if (PackData[kOffsetCommand] != Command) return VORN_ERR_COMMAND;
  const std::int32_t result = check_length_and_crc(PackData, LenthofIn);
  if (result <= 0) return result;
  std::memcpy(BufferOut, PackData + kOffsetPayload, static_cast<std::size_t>(result));
  return result;
}

std::int32_t VORN_Check_Data_Valid(const std::uint8_t* PackData, std::uint16_t LenthofIn) {
  if (PackData == nullptr) return VORN_ERR_NULL;
  if (LenthofIn <= 6) return VORN_ERR_LENGTH;
  if (!vorn::starts_with_header(PackData)) return VORN_ERR_HEADER;
  const std::int32_t result = check_length_and_crc(PackData, LenthofIn);
  return result < 0 ? result : 1;
}

std::size_t vorn::find_header(std::span<const std::uint8_t> bytes, std::size_t from) {
  for (std::size_t i = from; i + 1 < bytes.size(); ++i) {
    if (bytes[i] == VORN_HEADER_0 && bytes[i + 1] == VORN_HEADER_1) return i;
  }
  return bytes.size();
}

std::int32_t VORN_Cut_Befor_Header(std::uint8_t* PackData, std::uint16_t LenthofIn) {
  if (PackData == nullptr) return VORN_ERR_NULL;
  const auto header = static_cast<std::uint16_t>(vorn::find_header({PackData, LenthofIn}));
  if (header == LenthofIn) {
    std::memset(PackData, 0, LenthofIn);
    return 0;
  }
  const auto remaining = static_cast<std::uint16_t>(LenthofIn - header);
  if (header != 0) std::memmove(PackData, PackData + header, remaining);
  return remaining;
}
