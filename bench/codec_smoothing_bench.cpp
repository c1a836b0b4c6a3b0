// Host micro-benchmarks of the frame codec and the smoothing, as regression guards
// (the figures of the real image come from image_bench).
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "VORN_Method.h"
#include "data_analyse.h"

namespace {

std::array<std::uint8_t, 2048> payload_bytes() {
  std::array<std::uint8_t, 2048> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
  return bytes;
}

std::array<std::uint16_t, PIXEL_COUNT> frame_values() {
  std::array<std::uint16_t, PIXEL_COUNT> values{};
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::uint16_t>(1000 + (i * 7919) % 40000);
  return values;
}

void BM_Crc(benchmark::State& state) {
  const auto bytes = payload_bytes();
  const auto n = static_cast<std::uint16_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(VORN_calcCRC(bytes.data(), n));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * n);
}
BENCHMARK(BM_Crc)->Arg(8)->Arg(1030);

void BM_PackDataFrame(benchmark::State& state) {
  const auto bytes = payload_bytes();
  std::array<std::uint8_t, 2048> out{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(VORN_Protocol_Pack(0x61, 1030, bytes.data(), out.data()));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PackDataFrame);

void BM_UnpackRequest(benchmark::State& state) {
  std::array<std::uint8_t, 200> frame{};
  const std::uint8_t payload = 0;
  VORN_Protocol_Pack(0x50, 1, &payload, frame.data());
  std::array<std::uint8_t, 200> out{};
  std::uint8_t command = 0;
  for (auto _ : state) benchmark::DoNotOptimize(VORN_STM32_Protocol_Unpack(frame.data(), 8, &command, out.data()));
}
BENCHMARK(BM_UnpackRequest);

void BM_CutBeforeHeader(benchmark::State& state) {
  std::array<std::uint8_t, 200> noise{};
  for (auto _ : state) {
    state.PauseTiming();
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<std::uint8_t>(i);
    noise[150] = 0x55;
    noise[151] = 0xAA;
    state.ResumeTiming();
    benchmark::DoNotOptimize(VORN_Cut_Befor_Header(noise.data(), 200));
  }
}
BENCHMARK(BM_CutBeforeHeader);

void BM_Sgi(benchmark::State& state) {
  const auto in = frame_values();
  std::array<std::uint16_t, PIXEL_COUNT> out{};
  for (auto _ : state) {
    sgi(in, out);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * PIXEL_COUNT);
}
BENCHMARK(BM_Sgi);

void BM_GaussianWeights(benchmark::State& state) {
  std::array<double, SMOOTHING_TAPS> w{};
  for (auto _ : state) {
    compute_gaussian_weights(w.data(), SMOOTHING_TAPS, SMOOTHING_SIGMA);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_GaussianWeights);

}  // namespace

BENCHMARK_MAIN();
