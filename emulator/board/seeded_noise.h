// Deterministic pseudo-random numbers for the board models: a counter-based
// hash, so a value depends only on (seed, stream, index) and never on the order
// in which a model asks for values. Same inputs, same bytes, every run.
#pragma once

#include <cstdint>

namespace emu {

// SplitMix64 finaliser (Steele, Lea, Flood 2014): a bijective 64-bit mix.
constexpr std::uint64_t mix64(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// The index-th 64-bit value of stream `stream` under `seed`.
constexpr std::uint64_t seeded_value(std::uint64_t seed, std::uint64_t stream, std::uint64_t index) {
  return mix64(mix64(seed ^ mix64(stream)) + index);
}

// A value uniformly in [-amplitude, +amplitude] (amplitude 0 gives 0).
constexpr std::int32_t seeded_symmetric(std::uint64_t seed, std::uint64_t stream, std::uint64_t index,
                                        std::uint32_t amplitude) {
  if (amplitude == 0) return 0;
  const std::uint64_t span = 2ull * amplitude + 1;
  return static_cast<std::int32_t>(seeded_value(seed, stream, index) % span) - static_cast<std::int32_t>(amplitude);
}

}  // namespace emu
