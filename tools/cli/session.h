// What every subcommand that talks to the instrument shares: the global
// options, the open client with its --verbose report, the mapping from an
// error to the exit code, the progress bar, and the output a result goes to.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "frame_source.h"
#include "instrument_client.h"
#include "instrumentctl.h"
#include "output_file.h"

namespace instrument::cli {

struct GlobalOptions {
  std::string link;
  int timeout_ms = 300;
  int retries = 2;
  bool verbose = false;
};

struct DataTypeOptions {
  std::string type;  // empty: keep the instrument's
  int block = 1;
};

int exit_code_for(ErrorKind kind);

// Prints a progress bar on a terminal; nothing otherwise.
class Progress {
 public:
  Progress(Console& console, std::string_view what, std::size_t total)
      : console_(console), what_(what), total_(total) {}
  void advance(std::size_t done);
  ~Progress();

 private:
  Console& console_;
  std::string_view what_;
  std::size_t total_;
};

class Session {
 public:
  Session(Console console, const GlobalOptions& options) : console_(console), options_(options) {}

  int fail(const Error& error);

  // Opens the link; a failure has been reported when this returns false.
  bool connect(int& exit_code);

  Client& client() { return *client_; }
  Console& console() { return console_; }

  // Under --verbose, each call's attempts go to the error stream.
  template <typename T>
  Result<T> note(Result<T> result) {
    if (options_.verbose) {
      const auto& call = client_->last_call();
      std::vector<std::string_view> outcomes;
      for (auto outcome : call.attempts) outcomes.push_back(attempt_outcome_name(outcome));
      fmt::print(console_.err, "{}: {}\n", command_name(call.command), fmt::join(outcomes, ", "));
    }
    return result;
  }

  // Applies --type/--block when given; returns the data type in effect.
  Result<DataType> apply_data_type(const DataTypeOptions& options);

  // Takes `count` frames of the source, handing each to `each`, which may refuse
  // it (an output failure ends the run). Stops at the first frame that cannot be
  // had; the frames handed on so far stay handed on.
  Result<void> take_frames(FrameSource& source, std::size_t count,
                           const std::function<Result<void>(const SourcedFrame&)>& each, std::string_view what = "frames");

  const std::string& link_name() const { return options_.link; }

 private:
  Console console_;
  const GlobalOptions& options_;
  std::optional<Client> client_;
};

// Sleeps, waking early when a stop signal comes; false then.
bool pause_for(std::chrono::milliseconds duration);

Error interrupted_error();

std::string lower_extension(const std::string& path);
bool is_standard_output(const std::string& path);
Result<OutputFile> open_output(Session& session, const std::string& path);

// Values printed to standard output count only once they are out: a full
// disk or a closed pipe there is a failure like any other output's.
int finish_output(Session& session, int code);

}  // namespace instrument::cli
