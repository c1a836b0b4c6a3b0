// Frames for comparing the smoothing with its reference: the edge classes (all zero,
// saturated, values at the binade boundaries 2^k - 1, 2^k, 2^k + 1, where the sums and
// quotients change exponent) and random frames of several kinds.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "frame_format.h"

namespace smoothing_cases {

using Frame = std::array<std::uint16_t, PIXEL_COUNT>;

inline std::vector<std::uint16_t> binade_values() {
  std::vector<std::uint16_t> values;
  for (std::uint32_t k = 0; k <= 16; ++k) {
    const std::uint32_t p = 1u << k;
    for (const std::uint32_t v : {p - 1, p, p + 1}) values.push_back(static_cast<std::uint16_t>(std::min(v, 65535u)));
  }
  return values;
}

inline std::vector<Frame> edge_class_frames() {
  std::vector<Frame> frames;
  Frame f{};
  frames.push_back(f);  // all zero
  f.fill(65535);
  frames.push_back(f);  // saturated
  for (std::size_t i = 0; i < PIXEL_COUNT; i += 2) f[i] = 0;
  frames.push_back(f);  // saturated and zero alternating
  for (const std::uint16_t v : binade_values()) {
    f.fill(v);
    frames.push_back(f);
  }
  const auto values = binade_values();
  std::mt19937 rng(7);
  for (int n = 0; n < 64; ++n) {
    for (auto& v : f) v = values[rng() % values.size()];
    frames.push_back(f);
  }
  return frames;
}

// Kind 0: uniform 16-bit; 1: a random level with a little noise (quotients near .5 and
// near the level's binade); 2: values of a random bit width; 3: sparse peaks on zero.
inline void random_frame(std::mt19937_64& rng, Frame& f, unsigned kind) {
  switch (kind % 4) {
    case 0:
      for (auto& v : f) v = static_cast<std::uint16_t>(rng());
      break;
    case 1: {
      const auto level = static_cast<std::int32_t>(rng() % 65536);
      for (auto& v : f) v = static_cast<std::uint16_t>(std::clamp<std::int32_t>(level + static_cast<std::int32_t>(rng() % 7) - 3, 0, 65535));
      break;
    }
    case 2: {
      const unsigned bits = 1 + static_cast<unsigned>(rng() % 16);
      for (auto& v : f) v = static_cast<std::uint16_t>(rng() & ((1u << bits) - 1));
      break;
    }
    default:
      for (auto& v : f) v = (rng() % 8 == 0) ? static_cast<std::uint16_t>(rng()) : 0;
      break;
  }
}

// Doubles the interior divisor meets: 0, the binade boundaries (2^k and the doubles
// beside it, the mantissa all ones) from the smallest weight's binade to 2^16, and the
// values that the smoothing's sums come near (integers and halves).
inline std::vector<double> divisor_edge_doubles() {
  std::vector<double> xs = {0.0};
  for (int k = -4; k <= 16; ++k) {
    const double p = std::ldexp(1.0, k);
    xs.insert(xs.end(), {p, std::nextafter(p, 0.0), std::nextafter(p, 1e9), std::nextafter(std::nextafter(p, 0.0), 0.0)});
  }
  for (double v = 0.5; v < 65536.0; v = v * 1.37 + 0.5) xs.insert(xs.end(), {v, std::nextafter(v, 0.0), std::nextafter(v, 1e9)});
  return xs;
}

// A positive double between the smallest weight (0.12) and 65536, with random mantissa bits.
inline double random_sum(std::mt19937_64& rng) {
  const int exponent = -4 + static_cast<int>(rng() % 20);
  const std::uint64_t mantissa = rng() & ((std::uint64_t{1} << 52) - 1);
  return std::ldexp(1.0 + std::ldexp(static_cast<double>(mantissa), -52), exponent);
}

}  // namespace smoothing_cases
