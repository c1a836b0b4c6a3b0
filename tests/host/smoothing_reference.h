// The smoothing in its plain formulation: the kernel computed on every call,
// every tap added to 0.0 in order, each value divided by the weights it used. The
// reference the faster formulation in the firmware must match bit for bit.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>

namespace reference {

inline void gaussian_weights(double* weights, int size, double sigma) {
  const int half_size = size / 2;
  double sum = 0.0;
  for (int i = -half_size; i <= half_size; ++i) {
    weights[i + half_size] = std::exp(static_cast<double>(-(i * i)) / ((sigma + sigma) * sigma));
    sum += weights[i + half_size];
  }
  for (int i = 0; i < size; ++i) weights[i] = weights[i] / sum;
}

inline void smoothing(const std::uint16_t* data, std::uint16_t* result, int size) {
  std::array<double, 5> weights{};
  gaussian_weights(weights.data(), 5, 1.5);
  for (int i = 0; i < size; ++i) {
    double sum = 0.0;
    double weight_sum = 0.0;
    for (int j = -2; j <= 2; ++j) {
      const int idx = i + j;
      if (0 <= idx && idx < size) {
        sum += static_cast<double>(data[idx]) * weights[j + 2];
        weight_sum += weights[j + 2];
      }
    }
    result[i] = static_cast<std::uint16_t>(std::round(sum / weight_sum));
  }
}

}  // namespace reference
