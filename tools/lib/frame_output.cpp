#include "frame_output.h"

#include <cstdint>
#include <ctime>

#include <fmt/format.h>

namespace instrument {
namespace {

// Room kept in a file's header for its status: a cut-short note and its
// reason fit, a longer reason is shortened.
constexpr std::size_t STATUS_FIELD_BYTES = 300;

std::string pad_to(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

std::string csv_status_line(const GrabEnd& end, std::size_t requested) {
  auto line = fmt::format("# status: {}", grab_status_text(end, requested));
  for (auto& c : line) {
    if (c == '\n' || c == '\r') c = ' ';  // one comment line, whatever the reason says
  }
  return line;
}

// The JSON status members, without braces: "status", "rows", "rows_requested", "note".
std::string json_status_members(const GrabEnd& end, std::size_t requested, std::size_t at_most) {
  std::string note = end.cut_short;
  for (;;) {
    auto members = fmt::format(R"("status": "{}", "rows": {}, "rows_requested": {}, "note": {})",
                               end.cut_short.empty() ? "complete" : "cut short", end.rows, requested,
                               json_string(note));
    if (members.size() <= at_most || note.empty()) return members;
    note.resize(note.size() > 16 ? note.size() - 16 : 0);
  }
}

// The metadata columns of a row, after the timestamp; a frame without state has
// only its data type.
constexpr std::string_view CSV_METADATA_COLUMNS =
    "row,sequence,data_type,block_fill,block_length,integration_time_ms,shutter_1,shutter_2";

std::string csv_metadata(std::string_view row, DataType fallback_type, const std::optional<AcquisitionState>& state) {
  if (!state) return fmt::format("{},,{},,,,,", row, data_type_name(fallback_type));
  return fmt::format("{},{},{},{},{},{},{},{}", row, state->sequence,
                     data_type_name(static_cast<DataType>(state->data_type)), state->block_fill, state->block_length,
                     state->integration_time_ms, shutter_state_name(state->shutters, Shutter::One),
                     shutter_state_name(state->shutters, Shutter::Two));
}

std::string json_metadata(DataType fallback_type, const std::optional<AcquisitionState>& state) {
  if (!state) {
    return fmt::format(R"("sequence": null, "data_type": "{}", "block_fill": null, "block_length": null, )"
                       R"("integration_time_ms": null, "shutters": null)",
                       data_type_name(fallback_type));
  }
  return fmt::format(R"("sequence": {}, "data_type": "{}", "block_fill": {}, "block_length": {}, )"
                     R"("integration_time_ms": {}, "shutters": {{"1": "{}", "2": "{}"}})",
                     state->sequence, data_type_name(static_cast<DataType>(state->data_type)), state->block_fill,
                     state->block_length, state->integration_time_ms, shutter_state_name(state->shutters, Shutter::One),
                     shutter_state_name(state->shutters, Shutter::Two));
}

std::string two_decimals(double value) { return fmt::format("{:.2f}", value); }

// The row's values, minus the dark frame when there is one.
std::vector<std::string> row_values(const Frame& frame, const std::optional<DarkFrame>& dark) {
  std::vector<std::string> values;
  values.reserve(PIXEL_COUNT);
  for (std::size_t pixel = 0; pixel < PIXEL_COUNT; ++pixel) {
    values.push_back(dark ? two_decimals(frame.values[pixel] - dark->values[pixel]) : fmt::format("{}", frame.values[pixel]));
  }
  return values;
}

std::vector<std::string> dark_values(const DarkFrame& dark) {
  std::vector<std::string> values;
  for (const double value : dark.values) values.push_back(two_decimals(value));
  return values;
}

class CsvWriter final : public FrameFileWriter {
 public:
  explicit CsvWriter(OutputFile& file) : file_(file) {}

  Result<void> begin(const GrabDescription& description) override {
    requested_ = description.rows_requested;
    std::string head;
    if (file_.can_rewrite()) {
      status_at_ = file_.size();
      head += pad_to(csv_status_line({0, "in progress"}, requested_), STATUS_FIELD_BYTES) + '\n';
    }
    data_type_ = description.data_type;
    dark_ = description.dark;
    head += fmt::format("# data_type: {}\n", data_type_name(description.data_type));
    for (const auto& [key, value] : description.fields) head += fmt::format("# {}: {}\n", key, value);
    head += fmt::format("timestamp,{}", CSV_METADATA_COLUMNS);
    for (std::size_t pixel = 0; pixel < PIXEL_COUNT; ++pixel) head += fmt::format(",p{}", pixel);
    head += '\n';
    if (dark_) {
      head += fmt::format("{},{},{}\n", format_timestamp(dark_->taken_at), csv_metadata("dark", data_type_, dark_->last),
                          fmt::join(dark_values(*dark_), ","));
    }
    return file_.write(head);
  }

  Result<void> write(const SourcedFrame& row) override {
    return file_.write(fmt::format("{},{},{}\n", format_timestamp(row.frame.received_at),
                                   csv_metadata("frame", data_type_, row.state), fmt::join(row_values(row.frame, dark_), ",")));
  }

  Result<void> finish(const GrabEnd& end) override {
    auto line = csv_status_line(end, requested_);
    if (!file_.can_rewrite()) return file_.write(line + '\n');
    if (line.size() > STATUS_FIELD_BYTES) line.resize(STATUS_FIELD_BYTES);
    return file_.rewrite(status_at_, pad_to(std::move(line), STATUS_FIELD_BYTES));
  }

 private:
  OutputFile& file_;
  std::size_t requested_ = 0;
  std::uint64_t status_at_ = 0;
  DataType data_type_ = DataType::Raw;
  std::optional<DarkFrame> dark_;
};

// {"status": ..., "rows": ..., "rows_requested": ..., "note": ..., "data_type": "...",
//  "pixel_count": 515, (fields), "dark_subtracted": false, ("dark_frame": {...},)
//  "frames": [{"timestamp": "...", "sequence": ..., (metadata), "values": [...]}, ...]}
// In a stream the status members come last instead.
class JsonWriter final : public FrameFileWriter {
 public:
  explicit JsonWriter(OutputFile& file) : file_(file) {}

  Result<void> begin(const GrabDescription& description) override {
    requested_ = description.rows_requested;
    std::string head = "{";
    if (file_.can_rewrite()) {
      status_at_ = file_.size() + head.size();
      head += pad_to(json_status_members({0, "in progress"}, requested_, STATUS_FIELD_BYTES), STATUS_FIELD_BYTES);
      head += ", ";
    }
    head += fmt::format(R"("data_type": "{}", "pixel_count": {})", data_type_name(description.data_type), PIXEL_COUNT);
    for (const auto& [key, value] : description.fields) head += fmt::format(", {}: {}", json_string(key), json_string(value));
    data_type_ = description.data_type;
    dark_ = description.dark;
    head += fmt::format(R"(, "dark_subtracted": {})", dark_ ? "true" : "false");
    if (dark_) {
      head += fmt::format(R"(, "dark_frame": {{"timestamp": "{}", "frames": {}, "first_sequence": {}, {}, "values": [{}]}})",
                          format_timestamp(dark_->taken_at), dark_->frames,
                          dark_->first ? fmt::format("{}", dark_->first->sequence) : "null",
                          json_metadata(data_type_, dark_->last), fmt::join(dark_values(*dark_), ", "));
    }
    head += R"(, "frames": [)";
    return file_.write(head);
  }

  Result<void> write(const SourcedFrame& row) override {
    const auto text = fmt::format("{}\n  {{\"timestamp\": \"{}\", {}, \"values\": [{}]}}", first_ ? "" : ",",
                                  format_timestamp(row.frame.received_at), json_metadata(data_type_, row.state),
                                  fmt::join(row_values(row.frame, dark_), ", "));
    first_ = false;
    return file_.write(text);
  }

  Result<void> finish(const GrabEnd& end) override {
    const char* close_frames = first_ ? "]" : "\n]";
    if (!file_.can_rewrite()) {
      return file_.write(fmt::format("{}, {}}}\n", close_frames, json_status_members(end, requested_, SIZE_MAX)));
    }
    if (auto closed = file_.write(fmt::format("{}}}\n", close_frames)); !closed) return closed;
    return file_.rewrite(status_at_, pad_to(json_status_members(end, requested_, STATUS_FIELD_BYTES), STATUS_FIELD_BYTES));
  }

 private:
  OutputFile& file_;
  std::size_t requested_ = 0;
  std::uint64_t status_at_ = 0;
  bool first_ = true;
  DataType data_type_ = DataType::Raw;
  std::optional<DarkFrame> dark_;
};

}  // namespace

std::string format_timestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(when.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec, micros % 1'000'000);
}

std::string grab_status_text(const GrabEnd& end, std::size_t rows_requested) {
  if (end.cut_short.empty()) return fmt::format("complete, {} of {} rows", end.rows, rows_requested);
  return fmt::format("cut short, {} of {} rows: {}", end.rows, rows_requested, end.cut_short);
}

std::string json_string(std::string_view text) {
  std::string quoted = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (byte < 0x20) {
      quoted += fmt::format("\\u{:04x}", byte);
    } else {
      quoted += c;
    }
  }
  return quoted + '"';
}

std::unique_ptr<FrameFileWriter> make_frame_writer(FileFormat format, OutputFile& file) {
  if (format == FileFormat::Json) return std::make_unique<JsonWriter>(file);
  return std::make_unique<CsvWriter>(file);
}

std::string_view shutter_state_name(std::uint8_t shutters, Shutter shutter) {
  const std::uint8_t bit = shutter == Shutter::One ? SHUTTER_1_OPEN : SHUTTER_2_OPEN;
  return (shutters & bit) != 0 ? "open" : "closed";
}

void FrameMean::add(const Frame& frame) {
  for (std::size_t pixel = 0; pixel < PIXEL_COUNT; ++pixel) sum_[pixel] += frame.values[pixel];
  ++count_;
}

std::vector<double> FrameMean::values() const {
  if (count_ == 0) return {};
  std::vector<double> mean(sum_.begin(), sum_.end());
  for (auto& value : mean) value /= static_cast<double>(count_);
  return mean;
}

}  // namespace instrument
