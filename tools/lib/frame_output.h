// Frames as files: CSV (one row per frame: timestamp, then the 515 values) and
// JSON, written frame by frame so a long grab needs no memory; and the mean
// of several frames, for plots.
#pragma once

#include <chrono>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "instrument_client.h"

namespace instrument {

// ISO 8601 in UTC with microseconds: "2024-05-17T09:41:02.123456Z".
std::string format_timestamp(std::chrono::system_clock::time_point when);

class CsvFrameWriter {
 public:
  explicit CsvFrameWriter(std::ostream& out);  // writes the header row
  void write(const Frame& frame);

 private:
  std::ostream& out_;
};

// {"data_type": "...", "frames": [{"timestamp": "...", "values": [...]}, ...]}
class JsonFrameWriter {
 public:
  JsonFrameWriter(std::ostream& out, DataType type);
  void write(const Frame& frame);
  void finish();  // closes the document; also done by the destructor
  ~JsonFrameWriter();
  JsonFrameWriter(const JsonFrameWriter&) = delete;
  JsonFrameWriter& operator=(const JsonFrameWriter&) = delete;

 private:
  std::ostream& out_;
  bool first_ = true;
  bool finished_ = false;
};

// Pixel-wise mean; empty input gives an empty result.
std::vector<double> mean_values(std::span<const Frame> frames);

}  // namespace instrument
