// Five-tap Gaussian smoothing (sigma 1.5 samples) of a frame of unsigned 16-bit
// values, renormalised at the two ends by the weights that fall inside the frame.
// Each value is the rounded double-precision weighted mean (mostly found in fixed
// point, see data_analyse.cpp); the kernel is computed on first use and kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "frame_format.h"

inline constexpr int SMOOTHING_TAPS = 5;
inline constexpr double SMOOTHING_SIGMA = 1.5;

// Fills weights[0..size-1] with the normalised kernel; size odd and at least 1, sigma > 0.
// A size below 1 writes nothing; an even size fills its first size-1 entries as for size-1.
void compute_gaussian_weights(double* weights, int size, double sigma);

// result[i] = rounded weighted mean of data[i-2..i+2] (the taps inside the frame).
// data and result hold `size` values and must not overlap; size 0 writes nothing.
void sgi_smoothing(const std::uint16_t* data, std::uint16_t* result, int size);

// x / (1 - 2^-53) correctly rounded, the divisor of every value with all five taps
// inside the frame, without a division; for x = 0 or x positive and normal (a sum that
// is not 0 is at least the smallest weight).
double smoothing_divide_by_one_minus_half_ulp(double x);

// Computes the kernel now (five soft-float exp calls, about 27 000 instructions), so
// that no request waits for it; sgi does it on first use otherwise.
void sgi_prepare();

// Smooths one whole processed frame.
void sgi(std::span<const std::uint16_t, PIXEL_COUNT> data, std::span<std::uint16_t, PIXEL_COUNT> result);
// Smooths values first..end-1 of a whole frame into the same places of `result`, as
// sgi does (so ranges that cover the frame give sgi's result), for a caller that
// sends each range while it smooths the next.
void sgi_values(std::span<const std::uint16_t, PIXEL_COUNT> data, std::span<std::uint16_t, PIXEL_COUNT> result,
                std::size_t first, std::size_t end);
