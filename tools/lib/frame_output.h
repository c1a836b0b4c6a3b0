// Frames as files: CSV (one row per frame: timestamp, then the 515 values) and
// JSON, streamed row by row into an OutputFile, so a long grab needs no memory.
// Each file says whether it is complete: a status that the writer fills in at
// the end, in the header of a file of our own (a field reserved for it) or as
// the last line of a stream; the rows are valid either way.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "instrument_client.h"
#include "output_file.h"

namespace instrument {

// ISO 8601 in UTC with microseconds: "2024-05-17T09:41:02.123456Z".
std::string format_timestamp(std::chrono::system_clock::time_point when);

// What a grab file says about itself before its rows.
struct GrabDescription {
  DataType data_type = DataType::Raw;
  std::size_t rows_requested = 0;
  // Further settings, in order: "# key: value" lines in CSV, string members in JSON.
  std::vector<std::pair<std::string, std::string>> fields;
};

// How the grab ended.
struct GrabEnd {
  std::size_t rows = 0;
  std::string cut_short;  // empty when every requested row was written; else why not
};

enum class FileFormat { Csv, Json };

class FrameFileWriter {
 public:
  virtual ~FrameFileWriter() = default;
  virtual Result<void> begin(const GrabDescription& description) = 0;
  virtual Result<void> write(const Frame& frame) = 0;
  // Closes the document and fills in the status; the file is then whole
  // (the caller commits it).
  virtual Result<void> finish(const GrabEnd& end) = 0;
};

std::unique_ptr<FrameFileWriter> make_frame_writer(FileFormat format, OutputFile& file);

// "complete, 3 of 3 rows" or "cut short, 2 of 3 rows: interrupted by SIGINT".
std::string grab_status_text(const GrabEnd& end, std::size_t rows_requested);

// A JSON string literal: quotes, backslashes and control characters escaped.
std::string json_string(std::string_view text);

// Pixel-wise mean of the frames added so far, without keeping them.
class FrameMean {
 public:
  void add(const Frame& frame);
  std::size_t count() const { return count_; }
  std::vector<double> values() const;  // empty when nothing was added

 private:
  std::array<double, PIXEL_COUNT> sum_{};
  std::size_t count_ = 0;
};

}  // namespace instrument
