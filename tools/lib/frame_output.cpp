#include "frame_output.h"

#include <ctime>

#include <fmt/format.h>

namespace instrument {

std::string format_timestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(when.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec, micros % 1'000'000);
}

CsvFrameWriter::CsvFrameWriter(std::ostream& out) : out_(out) {
  std::string header = "timestamp";
  for (std::size_t pixel = 0; pixel < PIXEL_COUNT; ++pixel) header += fmt::format(",p{}", pixel);
  out_ << header << '\n';
}

void CsvFrameWriter::write(const Frame& frame) {
  out_ << fmt::format("{},{}\n", format_timestamp(frame.received_at), fmt::join(frame.values, ","));
}

JsonFrameWriter::JsonFrameWriter(std::ostream& out, DataType type) : out_(out) {
  out_ << fmt::format("{{\"data_type\": \"{}\", \"pixel_count\": {}, \"frames\": [", data_type_name(type), PIXEL_COUNT);
}

void JsonFrameWriter::write(const Frame& frame) {
  out_ << fmt::format("{}\n  {{\"timestamp\": \"{}\", \"values\": [{}]}}", first_ ? "" : ",",
                      format_timestamp(frame.received_at), fmt::join(frame.values, ", "));
  first_ = false;
}

void JsonFrameWriter::finish() {
  if (finished_) return;
  out_ << (first_ ? "]}\n" : "\n]}\n");
  finished_ = true;
}

JsonFrameWriter::~JsonFrameWriter() { finish(); }

std::vector<double> mean_values(std::span<const Frame> frames) {
  if (frames.empty()) return {};
  std::vector<double> sum(PIXEL_COUNT, 0.0);
  for (const auto& frame : frames) {
    for (std::size_t pixel = 0; pixel < PIXEL_COUNT; ++pixel) sum[pixel] += frame.values[pixel];
  }
  for (auto& value : sum) value /= static_cast<double>(frames.size());
  return sum;
}

}  // namespace instrument
