// Gaussian smoothing examples, ends included.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "data_analyse.h"
#include "smoothing_cases.h"
#include "smoothing_reference.h"

namespace {

using Frame = std::array<std::uint16_t, PIXEL_COUNT>;

Frame smooth(const Frame& in) {
  Frame out{};
  out.fill(0xBEEF);
  sgi(in, out);
  return out;
}

TEST(Smoothing, KernelWeights) {
  std::array<double, 5> w{};
  compute_gaussian_weights(w.data(), 5, 1.5);
  const double expected[] = {0.120078384, 0.233880757, 0.292081718, 0.233880757, 0.120078384};
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(w[i], expected[i], 1e-9);
  double one = 0;
  compute_gaussian_weights(&one, 1, 1.5);
  EXPECT_EQ(one, 1.0);
  std::array<double, 4> even = {-1, -1, -1, -1};
  compute_gaussian_weights(even.data(), 4, 1.5);  // never writes past the array
  EXPECT_EQ(even[3], -1);
}

TEST(Smoothing, FlatFramesComeBackUnchanged) {
  for (const std::uint16_t v : {0, 12345, 65535}) {
    Frame in;
    in.fill(v);
    EXPECT_EQ(smooth(in), in) << v;
  }
}

TEST(Smoothing, ImpulsesInsideAndAtTheEnds) {
  struct Case {
    std::size_t at;
    std::size_t first;
    std::vector<std::uint16_t> around;
  };
  const Case cases[] = {
      {257, 255, {120, 234, 292, 234, 120}},
      {0, 0, {452, 266, 120}},
      {514, 512, {120, 266, 452}},
  };
  for (const auto& c : cases) {
    Frame in{};
    in[c.at] = 1000;
    const Frame out = smooth(in);
    for (std::size_t i = 0; i < PIXEL_COUNT; ++i) {
      const bool inside = i >= c.first && i < c.first + c.around.size();
      EXPECT_EQ(out[i], inside ? c.around[i - c.first] : 0) << "impulse at " << c.at << ", index " << i;
    }
  }
}

TEST(Smoothing, RampAndAlternatingFrame) {
  Frame ramp{};
  for (std::size_t i = 0; i < PIXEL_COUNT; ++i) ramp[i] = static_cast<std::uint16_t>(i);
  const Frame r = smooth(ramp);
  EXPECT_EQ(r[0], 1);
  EXPECT_EQ(r[1], 1);
  for (std::size_t i = 2; i <= 512; ++i) ASSERT_EQ(r[i], i);
  EXPECT_EQ(r[513], 513);
  EXPECT_EQ(r[514], 513);

  Frame alternating{};
  for (std::size_t i = 0; i < PIXEL_COUNT; ++i) alternating[i] = i % 2;
  const Frame a = smooth(alternating);
  const std::uint16_t expected[] = {0, 0, 0, 1, 0, 1};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(a[i], expected[i]) << i;
}

TEST(Smoothing, ShortFrames) {
  std::array<std::uint16_t, 3> out = {0xAAAA, 0xAAAA, 0xAAAA};
  const std::uint16_t one = 777;
  sgi_smoothing(&one, out.data(), 1);
  EXPECT_EQ(out[0], 777);
  const std::uint16_t two[] = {10, 20};
  sgi_smoothing(two, out.data(), 2);
  EXPECT_EQ(out[0], 14);
  EXPECT_EQ(out[1], 16);
  EXPECT_EQ(out[2], 0xAAAA);
  out.fill(0xAAAA);
  sgi_smoothing(two, out.data(), 0);
  EXPECT_EQ(out[0], 0xAAAA);
}

// The faster formulation gives the very bytes of the reference: the edge classes, and
// a sample of random frames under the sanitizers (the 10^8-value comparison runs in
// smoothing_identity, built optimised and without them).
TEST(Smoothing, MatchesTheReferenceOnEdgeClassesAndARandomSample) {
  auto frames = smoothing_cases::edge_class_frames();
  std::mt19937_64 rng(1);
  for (unsigned n = 0; n < 400; ++n) smoothing_cases::random_frame(rng, frames.emplace_back(), n);
  for (const Frame& in : frames) {
    Frame expected{};
    reference::smoothing(in.data(), expected.data(), static_cast<int>(PIXEL_COUNT));
    ASSERT_EQ(smooth(in), expected);
  }
}

// A frame smoothed a range at a time, as a data frame is while it is sent, is the
// frame smoothed whole: ranges of every width, the ends among them, each writing only
// its own values.
TEST(Smoothing, RangesCoveringTheFrameGiveTheWholeFramesResult) {
  std::mt19937_64 rng(3);
  Frame in{};
  smoothing_cases::random_frame(rng, in, 7);
  const Frame whole = smooth(in);
  for (const std::size_t width : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{8}, std::size_t{64},
                                  std::size_t{514}, PIXEL_COUNT}) {
    Frame out{};
    out.fill(0xBEEF);
    for (std::size_t first = 0; first < PIXEL_COUNT; first += width) {
      sgi_values(in, out, first, first + width);
      const std::size_t end = std::min(first + width, PIXEL_COUNT);
      for (std::size_t i = end; i < PIXEL_COUNT; ++i) ASSERT_EQ(out[i], 0xBEEF) << "width " << width << ", index " << i;
    }
    EXPECT_EQ(out, whole) << "width " << width;
  }
}

TEST(Smoothing, ShortFramesMatchTheReference) {
  std::mt19937_64 rng(2);
  for (int size = 0; size <= 12; ++size) {
    for (unsigned n = 0; n < 200; ++n) {
      Frame in{};
      smoothing_cases::random_frame(rng, in, n);
      std::array<std::uint16_t, 12> expected{}, out{};
      reference::smoothing(in.data(), expected.data(), size);
      sgi_smoothing(in.data(), out.data(), size);
      ASSERT_EQ(out, expected) << "size " << size;
    }
  }
}

// Taps whose weighted mean lies within 2 x 10^-6 of a half, where 32-bit fixed-point
// weights alone round the wrong way (found by a search against the double mean):
// these values must come out of the double computation. Each is placed as an interior
// value, as the first or second value, and mirrored as the last or second-to-last.
TEST(Smoothing, MeansWithinAMillionthOfAHalfMatchTheReference) {
  const std::vector<std::vector<std::uint16_t>> interior = {{45844, 44767, 25325, 29683, 54025},
                                                            {23824, 18225, 17463, 53997, 32577},
                                                            {25149, 13350, 57189, 21211, 53512},
                                                            {51216, 63788, 47317, 62374, 35604}};
  const std::vector<std::vector<std::uint16_t>> first = {{10549, 61976, 26710}, {34790, 9512, 44521},
                                                         {59524, 24164, 39825}, {34039, 3796, 56830}};
  const std::vector<std::vector<std::uint16_t>> second = {{22697, 5337, 6783, 50315}, {31831, 51119, 2470, 51258},
                                                          {63182, 25973, 27786, 55296}, {43368, 6767, 8213, 55107}};
  std::vector<Frame> frames;
  const auto place = [&frames](const std::vector<std::uint16_t>& taps, std::size_t at) {
    Frame f{};
    for (std::size_t k = 0; k < taps.size(); ++k) f[at + k] = taps[k];
    frames.push_back(f);
    Frame mirrored{};
    for (std::size_t k = 0; k < taps.size(); ++k) mirrored[PIXEL_COUNT - 1 - at - k] = taps[k];
    frames.push_back(mirrored);
  };
  for (const auto& taps : interior) place(taps, 200);
  for (const auto& taps : first) place(taps, 0);
  for (const auto& taps : second) place(taps, 0);
  for (const Frame& in : frames) {
    Frame expected{};
    reference::smoothing(in.data(), expected.data(), static_cast<int>(PIXEL_COUNT));
    ASSERT_EQ(smooth(in), expected);
  }
}

// The interior divisor is 1 - 2^-53: the quotient must be the correctly rounded one,
// across binade boundaries too (at 2^k - 1 ulp the next double is the power of two).
TEST(Smoothing, DivisionByTheInteriorWeightSumIsExact) {
  const double divisor = 1.0 - 0x1p-53;
  for (const double x : smoothing_cases::divisor_edge_doubles())
    ASSERT_EQ(smoothing_divide_by_one_minus_half_ulp(x), x / divisor) << std::hexfloat << x;
  std::mt19937_64 rng(3);
  for (int n = 0; n < 1'000'000; ++n) {
    const double x = smoothing_cases::random_sum(rng);
    ASSERT_EQ(smoothing_divide_by_one_minus_half_ulp(x), x / divisor) << std::hexfloat << x;
  }
}

}  // namespace
