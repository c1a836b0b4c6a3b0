// Virtual time of the board, in picoseconds (2^64 ps is about 213 days).
#pragma once

#include <cstdint>

namespace emu {

using Picoseconds = std::uint64_t;

inline constexpr Picoseconds kNanosecond = 1'000;
inline constexpr Picoseconds kMicrosecond = 1'000'000;
inline constexpr Picoseconds kMillisecond = 1'000'000'000;
inline constexpr Picoseconds kSecond = 1'000'000'000'000;

// Time of `bits` bit periods at `baud` bits a second, rounded to the picosecond.
inline constexpr Picoseconds bit_time(double baud, unsigned bits = 1) {
  return static_cast<Picoseconds>(static_cast<double>(bits) * 1e12 / baud + 0.5);
}

}  // namespace emu
