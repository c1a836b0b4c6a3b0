// A file the tool writes: rows or an image that must reach the disk whole or
// not at all. A regular file (or a new name) is written to a temporary file
// beside it and renamed into place by commit(), so the file of that name is
// either the old one, untouched, or the new one, complete; a file that was
// not committed is removed. Devices, pipes and standard output ("-") are
// written directly. Every write, the flush and the close are checked; the
// first failure sticks and is reported, naming the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <ostream>

#include "result.h"

namespace instrument {

class OutputFile {
 public:
  // A file by its name ("-" and "" are not names: see to_stream).
  static Result<OutputFile> create(const std::string& path);
  // An already open stream (standard output), written directly.
  static OutputFile to_stream(std::ostream& stream, std::string name);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();  // discards what was not committed

  Result<void> write(std::string_view bytes);
  // Only where the bytes go to a file of our own (the temporary file):
  // replaces bytes already written, e.g. a header field reserved for the end.
  bool can_rewrite() const { return !temporary_path_.empty(); }
  Result<void> rewrite(std::uint64_t offset, std::string_view bytes);
  std::uint64_t size() const { return written_; }

  // Flushes, syncs, closes and renames into place.
  Result<void> commit();

  // "frames.csv", or "standard output".
  const std::string& name() const { return name_; }

 private:
  OutputFile(int fd, bool owns_fd, std::string name, std::string target, std::string temporary);
  Result<void> flush();
  Error failure(std::string_view what, int error_number);
  void discard();

  int fd_ = -1;
  bool owns_fd_ = false;
  std::ostream* stream_ = nullptr;  // instead of fd_
  std::string name_;            // as the user gave it
  std::string target_path_;     // where the file ends up (symbolic links followed)
  std::string temporary_path_;  // empty when written directly
  std::string buffer_;
  std::uint64_t written_ = 0;  // bytes accepted, buffered or not
  std::optional<Error> failed_;
  bool committed_ = false;
};

}  // namespace instrument
