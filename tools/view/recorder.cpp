#include "recorder.h"

#include <fstream>
#include <system_error>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "frame_output.h"

namespace instrument::view {
namespace {

namespace fs = std::filesystem;

std::string file_stem(std::chrono::system_clock::time_point when) {
  return fmt::format("recording-{:%Y%m%dT%H%M%S}Z", std::chrono::floor<std::chrono::seconds>(when));
}

// Rows go to "<name>.part" beside the target; the rename puts the whole
// file in place, so a file under its real name is never half written.
class FileRecorder final : public Recorder {
 public:
  FileRecorder(fs::path path, RecordingSettings settings)
      : path_(std::move(path)), partial_(path_.string() + ".part"), settings_(std::move(settings)) {}

  Result<void> open() {
    out_.open(partial_, std::ios::binary | std::ios::trunc);
    if (!out_) return Error{ErrorKind::OutputFailure, fmt::format("cannot write {}", partial_.string())};
    if (settings_.format == RecordFormat::Json) {
      json_.emplace(out_, settings_.data_type);
    } else {
      csv_.emplace(out_);
    }
    return {};
  }

  Result<void> write(const Frame& frame, const std::optional<AcquisitionState>&) override {
    if (json_) json_->write(frame);
    if (csv_) csv_->write(frame);
    if (!out_) return Error{ErrorKind::OutputFailure, fmt::format("writing {} failed", partial_.string())};
    ++rows_;
    return {};
  }

  Result<fs::path> finish(const std::string&) override {
    if (json_) json_->finish();
    out_.close();
    if (!out_) return Error{ErrorKind::OutputFailure, fmt::format("writing {} failed", partial_.string())};
    std::error_code error;
    fs::rename(partial_, path_, error);
    if (error) return Error{ErrorKind::OutputFailure, fmt::format("cannot rename to {}: {}", path_.string(), error.message())};
    return path_;
  }

  ~FileRecorder() override {
    std::error_code ignored;
    if (out_.is_open()) {
      out_.close();
      fs::remove(partial_, ignored);
    }
  }

  std::size_t rows() const override { return rows_; }
  const fs::path& path() const override { return path_; }
  const RecordingSettings& settings() const override { return settings_; }

 private:
  fs::path path_;
  fs::path partial_;
  RecordingSettings settings_;
  std::ofstream out_;
  std::optional<CsvFrameWriter> csv_;
  std::optional<JsonFrameWriter> json_;
  std::size_t rows_ = 0;
};

}  // namespace

Result<std::unique_ptr<Recorder>> Recorder::start(const fs::path& directory, RecordingSettings settings) {
  const auto extension = settings.format == RecordFormat::Json ? ".json" : ".csv";
  const auto stem = file_stem(std::chrono::system_clock::now());
  // A second recording in the same second gets a suffix, never an old file's name.
  fs::path path = directory / (stem + extension);
  for (int n = 2; fs::exists(path) || fs::exists(path.string() + ".part"); ++n) {
    path = directory / fmt::format("{}-{}{}", stem, n, extension);
  }
  auto recorder = std::make_unique<FileRecorder>(path, std::move(settings));
  if (auto opened = recorder->open(); !opened) return opened.error();
  return std::unique_ptr<Recorder>(std::move(recorder));
}

}  // namespace instrument::view
