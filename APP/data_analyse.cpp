#include "data_analyse.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>

namespace {

constexpr int HALF_TAPS = SMOOTHING_TAPS / 2;
static_assert(SMOOTHING_TAPS == 5, "the interior sums spell out five taps");

// The sum of the five normalised weights, added up in tap order, comes out one
// unit in the last place below 1.
constexpr double ONE_MINUS_HALF_ULP = 1.0 - 0x1p-53;

using Kernel = std::array<double, SMOOTHING_TAPS>;

// 2^32 x weight / (sum of the weights the value uses), rounded; 0 for a tap outside.
using FixedWeights = std::array<std::uint32_t, SMOOTHING_TAPS>;

// The double computation below is the definition of a smoothed value. It costs about
// 850 soft-float instructions a value, so every value is first computed in fixed
// point: A = sum of value x FixedWeights, the mean in units of 2^-32. Its distance
// from the exact mean T (the real sum of value x weight over the double weight sum)
// is at most 5 taps x 65535 x (0.5 + 2^-20) units, under 163 900; the double mean is
// within 10^-9 of T (ten roundings of numbers below 2^17), under 5 units. So where
// A lies more than NEAR_HALF units from a half, the double mean lies on the same side
// of that half as A, and both round to the integer nearest A. The rest (about one
// value in 8000 for random data) is computed in double.
constexpr std::uint32_t NEAR_HALF = 1u << 18;

struct SmoothingTables {
  Kernel weights;
  double interior_weight_sum;
  bool interior_divisor_is_one_minus_half_ulp;
  FixedWeights interior;
  std::array<FixedWeights, 2 * HALF_TAPS> ends;  // values 0, 1, size-2, size-1 of a frame of at least 5
};

bool tap_inside(int size, int i, int tap) {
  const int idx = i + tap - HALF_TAPS;
  return idx >= 0 && idx < size;
}

// The taps of value i of a frame of `size` values, weighted as the double mean weighs them.
FixedWeights fixed_weights(const Kernel& w, int size, int i) {
  double weight_sum = 0.0;
  for (int k = 0; k < SMOOTHING_TAPS; ++k)
    if (tap_inside(size, i, k)) weight_sum += w[k];
  FixedWeights q{};
  for (int k = 0; k < SMOOTHING_TAPS; ++k)
    if (tap_inside(size, i, k)) q[k] = static_cast<std::uint32_t>(std::llround(w[k] / weight_sum * 0x1p32));
  return q;
}

// In place: a SmoothingTables on the stack would take 200 bytes of the loop's stack.
void fill_tables(SmoothingTables& t) {
  compute_gaussian_weights(t.weights.data(), SMOOTHING_TAPS, SMOOTHING_SIGMA);
  t.interior_weight_sum = 0.0;
  for (const double weight : t.weights) t.interior_weight_sum += weight;
  t.interior_divisor_is_one_minus_half_ulp = t.interior_weight_sum == ONE_MINUS_HALF_ULP;
  constexpr int kLongEnough = SMOOTHING_TAPS;  // every end value has its own tap set from 5 values on
  t.interior = fixed_weights(t.weights, kLongEnough, HALF_TAPS);
  for (int e = 0; e < HALF_TAPS; ++e) {
    t.ends[e] = fixed_weights(t.weights, kLongEnough, e);
    t.ends[2 * HALF_TAPS - 1 - e] = fixed_weights(t.weights, kLongEnough, kLongEnough - 1 - e);
  }
}

// The kernel costs five soft-float exp calls: computed once, on first use.
const SmoothingTables& tables() {
  static bool ready = false;
  static SmoothingTables t;
  if (!ready) {
    fill_tables(t);
    ready = true;
  }
  return t;
}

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

// smooth_at where all five taps lie inside the frame: the same products and additions
// in the same order (0.0 + the first product is exact, so it is left out), and the
// divisor is the one constant sum of the weights.
std::uint16_t smooth_interior_at(const std::uint16_t* tap, const SmoothingTables& t) {
  const Kernel& w = t.weights;
  double sum = static_cast<double>(tap[0]) * w[0];
  sum += static_cast<double>(tap[1]) * w[1];
  sum += static_cast<double>(tap[2]) * w[2];
  sum += static_cast<double>(tap[3]) * w[3];
  sum += static_cast<double>(tap[4]) * w[4];
  // Another C runtime's exp could give other weights: then divide by their sum.
  const double mean = t.interior_divisor_is_one_minus_half_ulp ? smoothing_divide_by_one_minus_half_ulp(sum)
                                                                : sum / t.interior_weight_sum;
  return static_cast<std::uint16_t>(std::round(mean));
}

// The fixed-point mean plus half a unit; its low word is its distance past the half.
std::uint64_t biased_fixed_mean(std::uint64_t weighted_sum) { return weighted_sum + (std::uint64_t{1} << 31); }

bool near_half(std::uint64_t biased) {
  return static_cast<std::uint32_t>(static_cast<std::uint32_t>(biased) + NEAR_HALF) < 2 * NEAR_HALF;
}

std::uint16_t rounded(std::uint64_t biased) { return static_cast<std::uint16_t>(biased >> 32); }

void smooth_interior(const std::uint16_t* data, std::uint16_t* result, int first, int end, const SmoothingTables& t) {
  const FixedWeights& q = t.interior;
  for (int i = first; i < end; ++i) {
    const std::uint16_t* tap = data + i - HALF_TAPS;
    const std::uint64_t biased = biased_fixed_mean(std::uint64_t{tap[0]} * q[0] + std::uint64_t{tap[1]} * q[1] +
                                                   std::uint64_t{tap[2]} * q[2] + std::uint64_t{tap[3]} * q[3] +
                                                   std::uint64_t{tap[4]} * q[4]);
    result[i] = near_half(biased) ? smooth_interior_at(tap, t) : rounded(biased);
  }
}

std::uint16_t smooth_end(const std::uint16_t* data, int size, int i, const FixedWeights& q, const SmoothingTables& t) {
  std::uint64_t weighted_sum = 0;
  for (int k = 0; k < SMOOTHING_TAPS; ++k)
    if (tap_inside(size, i, k)) weighted_sum += std::uint64_t{data[i + k - HALF_TAPS]} * q[k];
  const std::uint64_t biased = biased_fixed_mean(weighted_sum);
  return near_half(biased) ? smooth_at(data, size, i, t.weights) : rounded(biased);
}

// Values first..end-1 of a frame of at least SMOOTHING_TAPS values.
void smooth_range(const std::uint16_t* data, std::uint16_t* result, int size, int first, int end,
                  const SmoothingTables& t) {
  for (int i = first; i < std::min(end, HALF_TAPS); ++i) result[i] = smooth_end(data, size, i, t.ends[i], t);
  smooth_interior(data, result, std::max(first, HALF_TAPS), std::min(end, size - HALF_TAPS), t);
  for (int i = std::max(first, size - HALF_TAPS); i < end; ++i)
    result[i] = smooth_end(data, size, i, t.ends[2 * HALF_TAPS - 1 - (size - 1 - i)], t);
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
  const SmoothingTables& t = tables();
  if (size < SMOOTHING_TAPS) {
    for (int i = 0; i < size; ++i) result[i] = smooth_at(data, size, i, t.weights);
    return;
  }
  smooth_range(data, result, size, 0, size, t);
}

void sgi_prepare() { (void)tables(); }

void sgi(std::span<const std::uint16_t, PIXEL_COUNT> data, std::span<std::uint16_t, PIXEL_COUNT> result) {
  sgi_smoothing(data.data(), result.data(), static_cast<int>(PIXEL_COUNT));
}

void sgi_values(std::span<const std::uint16_t, PIXEL_COUNT> data, std::span<std::uint16_t, PIXEL_COUNT> result,
                std::size_t first, std::size_t end) {
  static_assert(PIXEL_COUNT >= SMOOTHING_TAPS);
  end = std::min(end, PIXEL_COUNT);
  if (first >= end) return;
  smooth_range(data.data(), result.data(), static_cast<int>(PIXEL_COUNT), static_cast<int>(first),
               static_cast<int>(end), tables());
}
