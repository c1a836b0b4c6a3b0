#include "data_analyse.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>

namespace {

constexpr int HALF_TAPS = SMOOTHING_TAPS / 2;
static_assert(SMOOTHING_TAPS == 5, "smooth_interior spells out five taps");

// The sum of the five normalised weights, added up in tap order, comes out one
// unit in the last place below 1.
constexpr double ONE_MINUS_HALF_ULP = 1.0 - 0x1p-53;

using Kernel = std::array<double, SMOOTHING_TAPS>;

// The rounded weighted mean of the taps of value i that lie inside the frame.
std::uint16_t smooth_at(const std::uint16_t* data, int size, int i, const Kernel& weights) {
  double sum = 0.0;
  double weight_sum = 0.0;
  for (int j = -HALF_TAPS; j <= HALF_TAPS; ++j) {
    const int idx = i + j;
    if (idx < 0 || idx >= size) continue;  // taps past the ends are left out and renormalised away
    sum += static_cast<double>(data[idx]) * weights[j + HALF_TAPS];
    weight_sum += weights[j + HALF_TAPS];
  }
  // A weighted mean of 16-bit values with positive weights stays within 0..65535.
  return static_cast<std::uint16_t>(std::round(sum / weight_sum));
}

// Where all five taps lie inside the frame: the same products and additions in the
// same order as smooth_at (0.0 + the first product is exact, so it is left out), and
// the divisor is the one constant sum of the weights.
void smooth_interior(const std::uint16_t* data, std::uint16_t* result, int first, int end, const Kernel& w) {
  double weight_sum = 0.0;
  for (const double weight : w) weight_sum += weight;
  const bool divisor_is_one_minus_half_ulp = weight_sum == ONE_MINUS_HALF_ULP;
  for (int i = first; i < end; ++i) {
    const std::uint16_t* tap = data + i - HALF_TAPS;
    double sum = static_cast<double>(tap[0]) * w[0];
    sum += static_cast<double>(tap[1]) * w[1];
    sum += static_cast<double>(tap[2]) * w[2];
    sum += static_cast<double>(tap[3]) * w[3];
    sum += static_cast<double>(tap[4]) * w[4];
    // Another C runtime's exp could give other weights: then divide by their sum.
    const double mean = divisor_is_one_minus_half_ulp ? smoothing_divide_by_one_minus_half_ulp(sum) : sum / weight_sum;
    result[i] = static_cast<std::uint16_t>(std::round(mean));
  }
}

}  // namespace

// For x = m * 2^e with m in [1, 2), the exact quotient x / (1 - 2^-53) is
// x + (m / 2) / (1 - 2^-53) units in the last place of x: more than half a unit and at
// most one, so it rounds to the next double above x.
double smoothing_divide_by_one_minus_half_ulp(double x) {
  if (x == 0.0) return x;
  return std::bit_cast<double>(std::bit_cast<std::uint64_t>(x) + 1u);
}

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
  Kernel weights{};
  compute_gaussian_weights(weights.data(), SMOOTHING_TAPS, SMOOTHING_SIGMA);
  if (size < SMOOTHING_TAPS) {
    for (int i = 0; i < size; ++i) result[i] = smooth_at(data, size, i, weights);
    return;
  }
  for (int i = 0; i < HALF_TAPS; ++i) {
    result[i] = smooth_at(data, size, i, weights);
    result[size - 1 - i] = smooth_at(data, size, size - 1 - i, weights);
  }
  smooth_interior(data, result, HALF_TAPS, size - HALF_TAPS, weights);
}

void sgi(std::span<const std::uint16_t, PIXEL_COUNT> data, std::span<std::uint16_t, PIXEL_COUNT> result) {
  sgi_smoothing(data.data(), result.data(), static_cast<int>(PIXEL_COUNT));
}
