// Host-link frame codec: 55 AA, command, 16-bit payload length (high byte
// first), payload, CRC-16/KERMIT of the payload (high byte first).
// Pure functions over caller-owned buffers; no state, safe in any context.
// Shared by the firmware and the host tools.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr std::uint16_t VORN_FRAME_OVERHEAD = 7;
inline constexpr std::uint8_t VORN_HEADER_0 = 0x55;
inline constexpr std::uint8_t VORN_HEADER_1 = 0xAA;
inline constexpr std::uint8_t VORN_CRC_BYPASS = 0xEE;  // EE EE in both CRC bytes skips the check on reception

namespace vorn {

// Where a frame's fields lie.
inline constexpr std::size_t kOffsetCommand = 2;
inline constexpr std::size_t kOffsetLengthHigh = 3;
inline constexpr std::size_t kOffsetLengthLow = 4;
inline constexpr std::size_t kOffsetPayload = 5;  // also the bytes of header, command and length

// True when the two bytes at `bytes` are the header 55 AA.
[[nodiscard]] inline bool starts_with_header(const std::uint8_t* bytes) {
  return bytes[0] == VORN_HEADER_0 && bytes[1] == VORN_HEADER_1;
}

// The payload length that a frame's length field declares; `frame` holds at least
// kOffsetPayload bytes.
[[nodiscard]] inline std::uint16_t declared_payload_length(const std::uint8_t* frame) {
  return static_cast<std::uint16_t>((frame[kOffsetLengthHigh] << 8) | frame[kOffsetLengthLow]);
}

// Position of the first header at or after `from` whose two bytes both lie in
// `bytes` (a 55 as the last byte is not one); bytes.size() when there is none.
[[nodiscard]] std::size_t find_header(std::span<const std::uint8_t> bytes, std::size_t from = 0);

// A frame in parts, for a sender that writes its payload in place (VORN_Protocol_Pack
// is the two around a copy): the header, command and length at frame[0..4], and the
// CRC of the `length` payload bytes at frame + kOffsetPayload, behind them.
void write_header(std::uint8_t command, std::uint16_t length, std::uint8_t* frame);
void write_crc(std::uint16_t length, std::uint8_t* frame);

}  // namespace vorn

// Results (negative values are errors).
inline constexpr std::int32_t VORN_ERR_PACK = -1;      // output missing, or payload missing with a length
inline constexpr std::int32_t VORN_ERR_LENGTH = -200;  // fewer bytes than the frame declares
inline constexpr std::int32_t VORN_ERR_HEADER = -300;  // not 55 AA
inline constexpr std::int32_t VORN_ERR_COMMAND = -400; // another command than expected
inline constexpr std::int32_t VORN_ERR_NULL = -500;    // a required buffer is missing
inline constexpr std::int32_t VORN_ERR_CRC = -600;     // CRC neither bypass nor matching

// CRC-16/KERMIT (reflected 0x8408, init 0, no final XOR), a byte at a time through a table.
std::uint16_t VORN_calcCRC(const std::uint8_t* pBuffer, std::uint16_t bufferSize);

// Builds a frame of LenthofIn + 7 bytes into PackData; returns its length or VORN_ERR_PACK.
std::int32_t VORN_Protocol_Pack(std::uint8_t Command, std::uint16_t LenthofIn, const std::uint8_t* BufferIn,
                                std::uint8_t* PackData);

// Decodes the frame at the start of PackData (LenthofIn valid bytes, buffer at least 7 bytes).
// Returns the payload length (0 for an empty payload, then nothing is written) or an error.
std::int32_t VORN_STM32_Protocol_Unpack(const std::uint8_t* PackData, std::uint16_t LenthofIn,
                                        std::uint8_t* Command, std::uint8_t* BufferOut);

// As above, but the frame must carry Command (VORN_ERR_COMMAND otherwise).
std::int32_t VORN_Protocol_Unpack(const std::uint8_t* PackData, std::uint16_t LenthofIn, std::uint8_t Command,
                                  std::uint8_t* BufferOut);

// 1 for a valid frame at the start of PackData, or an error; copies nothing.
std::int32_t VORN_Check_Data_Valid(const std::uint8_t* PackData, std::uint16_t LenthofIn);

// Moves the first 55 AA header to the start of the buffer, in place; returns the
// bytes from the header to the end, 0 (buffer cleared) when there is none, or VORN_ERR_NULL.
std::int32_t VORN_Cut_Befor_Header(std::uint8_t* PackData, std::uint16_t LenthofIn);
