// Running programs from tests: one to completion with its output captured,
// or one in the background (the virtual instrument) whose output is read
// line by line. Every wait is bounded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace instrument::testing {

// The memory this process holds now (its resident set).
std::size_t resident_bytes();

struct ProgramResult {
  int exit_code = -1;  // -1: killed or did not end in time
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] is the program's path) with `extra_environment`
// ("NAME=value") added to ours, and kills it after `limit`.
ProgramResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& extra_environment = {},
                          std::chrono::milliseconds limit = std::chrono::seconds(60));

struct ProgramOptions {
  std::vector<std::string> environment;  // "NAME=value", added to ours
  std::chrono::milliseconds limit = std::chrono::seconds(60);
  std::string stdout_path;                           // empty: captured
  std::optional<unsigned long> file_size_limit;      // RLIMIT_FSIZE in bytes
};

// A program started now and collected later, so that a test can act on it
// (send it a signal) while it runs.
class RunningProgram {
 public:
  RunningProgram(const std::vector<std::string>& argv, ProgramOptions options = {});
  ~RunningProgram();  // SIGKILL if still running
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  void send_signal(int signal_number);
  // Waits for the end (killing it at the limit) and gives its output.
  ProgramResult finish();

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::chrono::steady_clock::time_point deadline_;
};

class BackgroundProgram {
 public:
  explicit BackgroundProgram(const std::vector<std::string>& argv);
  ~BackgroundProgram();  // SIGTERM, then SIGKILL if it lingers
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  // The next line of its standard output, or nullopt at the deadline or end.
  std::optional<std::string> read_line(std::chrono::steady_clock::time_point deadline);
  // Everything it has written so far that read_line has not returned.
  std::string pending_output();
  bool running();

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string buffer_;
};

}  // namespace instrument::testing
