// The payload of every frame the firmware sends, and the longest of them. Each reply
// is built with its size from here, so a reply that grows grows the longest frame,
// and with it the transmitter's stuck-transfer timeout, which is derived from it.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "VORN_Method.h"
#include "acquisition_state.h"
#include "firmware_version.h"
#include "frame_format.h"
#include "health_report.h"

namespace reply_sizes {

inline constexpr std::uint16_t kIdentityBytes = 8;     // "QZ7-" and four digits of the serial number
inline constexpr std::uint16_t kWordBytes = 4;         // integration time set and got, temperature
inline constexpr std::uint16_t kEchoedByteBytes = 1;   // start adjustment, shutters, data type
inline constexpr std::uint16_t kSetDataTypeBytes = 5;  // the type and the block length, echoed

inline constexpr std::array<std::uint16_t, 8> kPayloadBytes = {
    kIdentityBytes,
    kWordBytes,
    kEchoedByteBytes,
    kSetDataTypeBytes,
    HEALTH_REPORT_BYTES,         // the health counters
    FIRMWARE_VERSION_MAX_BYTES,  // the firmware version, at most
    PIXEL_FRAME_BYTES,           // a data frame
    FRAME_WITH_STATE_BYTES,      // a data frame with the acquisition state in front
};
inline constexpr std::uint16_t kLongestPayloadBytes = std::ranges::max(kPayloadBytes);
inline constexpr std::uint32_t kLongestFrameBytes = kLongestPayloadBytes + VORN_FRAME_OVERHEAD;

// Whether a frame of this payload is among those the firmware sends at most.
constexpr bool within_longest(std::size_t payload_bytes) { return payload_bytes <= kLongestPayloadBytes; }

}  // namespace reply_sizes
