// Host-link frames as a test host builds them, independent of the firmware's codec:
// 55 AA, command, payload length (high byte first), payload, CRC-16/KERMIT of the payload
// (high byte first), the CRC computed bit by bit.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "virtual_time.h"

namespace emu::test {

using Bytes = std::vector<std::uint8_t>;

inline std::uint16_t kermit(const Bytes& payload) {
  std::uint16_t crc = 0;
  for (const std::uint8_t b : payload) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1u) ? static_cast<std::uint16_t>((crc >> 1) ^ 0x8408u) : crc >> 1;
  }
  return crc;
}

// `crc` replaces the true CRC, for frames that must fail their check.
inline Bytes frame(std::uint8_t command, const Bytes& payload, std::optional<std::uint16_t> crc = std::nullopt) {
  Bytes f;
  f.reserve(payload.size() + 7);
  // Element by element: an initializer list here trips GCC 12's -Warray-bounds at -O3.
  for (const std::uint8_t b : {std::uint8_t{0x55}, std::uint8_t{0xAA}, command,
                               static_cast<std::uint8_t>(payload.size() >> 8), static_cast<std::uint8_t>(payload.size())})
    f.push_back(b);
  for (const std::uint8_t b : payload) f.push_back(b);
  const std::uint16_t c = crc.value_or(kermit(payload));
  f.push_back(static_cast<std::uint8_t>(c >> 8));
  f.push_back(static_cast<std::uint8_t>(c));
  return f;
}

// The identity exchange every test host starts with.
inline const Bytes kIdentityRequest = frame(0x50, {0});
inline const Bytes kIdentityReply = frame(0x50, {'Q', 'Z', '7', '-', '1', '6', '9', '9'});

// When the loop first serves the host: 2 s + 1 s of start-up waits.
inline constexpr Picoseconds kBooted = 3100 * kMillisecond;

}  // namespace emu::test
