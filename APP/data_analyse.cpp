#include "data_analyse.h"

#include <array>
#include <cmath>

void compute_gaussian_weights(double* weights, int size, double sigma) {
  if (size < 1) return;
  const int half_size = (size - 1) / 2;  // equals size / 2 for the odd sizes the kernel is defined for
  const double denominator = (sigma + sigma) * sigma;
  double sum = 0.0;
  for (int i = -half_size; i <= half_size; ++i) {
    const double weight = std::exp(static_cast<double>(-(i * i)) / denominator);
    weights[i + half_size] = weight;
    sum += weight;
  }
  for (int i = 0; i <= 2 * half_size; ++i) weights[i] /= sum;
}

void sgi_smoothing(const std::uint16_t* data, std::uint16_t* result, int size) {
  std::array<double, SMOOTHING_TAPS> weights{};
  compute_gaussian_weights(weights.data(), SMOOTHING_TAPS, SMOOTHING_SIGMA);
  constexpr int half = SMOOTHING_TAPS / 2;

  for (int i = 0; i < size; ++i) {
    double sum = 0.0;
    double weight_sum = 0.0;
    for (int j = -half; j <= half; ++j) {
      const int idx = i + j;
      if (idx < 0 || idx >= size) continue;  // taps past the ends are left out and renormalised away
      sum += static_cast<double>(data[idx]) * weights[j + half];
      weight_sum += weights[j + half];
    }
    // A weighted mean of 16-bit values with positive weights stays within 0..65535.
    result[i] = static_cast<std::uint16_t>(std::round(sum / weight_sum));
  }
}

void sgi(std::span<const std::uint16_t, PIXEL_COUNT> data, std::span<std::uint16_t, PIXEL_COUNT> result) {
  sgi_smoothing(data.data(), result.data(), static_cast<int>(PIXEL_COUNT));
}
