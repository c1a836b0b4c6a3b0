// 10^8 smoothed values of random frames, each compared with the reference formulation:
// built optimised and without the sanitizers so that it runs in seconds.
#include <gtest/gtest.h>

#include <cstdint>

#include "data_analyse.h"
#include "smoothing_cases.h"
#include "smoothing_reference.h"

namespace {

TEST(SmoothingIdentity, HundredMillionRandomValuesMatchTheReference) {
  constexpr std::uint64_t kValues = 100'000'000;
  std::mt19937_64 rng(20261219);
  smoothing_cases::Frame in{}, expected{}, out{};
  std::uint64_t compared = 0;
  for (unsigned n = 0; compared < kValues; ++n) {
    smoothing_cases::random_frame(rng, in, n);
    reference::smoothing(in.data(), expected.data(), static_cast<int>(PIXEL_COUNT));
    sgi(in, out);
    ASSERT_EQ(out, expected) << "frame " << n;
    compared += PIXEL_COUNT;
  }
}

TEST(SmoothingIdentity, HundredMillionRandomSumsDivideExactly) {
  const double divisor = 1.0 - 0x1p-53;
  std::mt19937_64 rng(53);
  for (int n = 0; n < 100'000'000; ++n) {
    const double x = smoothing_cases::random_sum(rng);
    ASSERT_EQ(smoothing_divide_by_one_minus_half_ulp(x), x / divisor) << std::hexfloat << x;
  }
}

}  // namespace
