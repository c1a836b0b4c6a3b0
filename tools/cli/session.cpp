#include "session.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <thread>

#include "interruption.h"

namespace instrument::cli {

using std::chrono::milliseconds;

int exit_code_for(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidArgument: return EXIT_USAGE;
    case ErrorKind::LinkFailure: return EXIT_LINK;
    case ErrorKind::NoReply: return EXIT_NO_REPLY;
    case ErrorKind::CorruptReply:
    case ErrorKind::UnexpectedReply: return EXIT_BAD_REPLY;
    case ErrorKind::NoResult: return EXIT_NOT_AVAILABLE;
    case ErrorKind::OutputFailure: return EXIT_OUTPUT;
    case ErrorKind::Interrupted: return EXIT_SIGNAL_BASE + (interruption_signal() != 0 ? interruption_signal() : SIGINT);
    case ErrorKind::SettingsChanged: return EXIT_SETTINGS_CHANGED;
  }
  return EXIT_FAILED;
}

void Progress::advance(std::size_t done) {
  if (!console_.err_is_terminal) return;
  constexpr std::size_t kWidth = 30;
  const std::size_t filled = total_ == 0 ? kWidth : done * kWidth / total_;
  fmt::print(console_.err, "\r{} [{}{}] {}/{}", what_, std::string(filled, '#'), std::string(kWidth - filled, '.'),
             done, total_);
  console_.err.flush();
}

Progress::~Progress() {
  if (console_.err_is_terminal) fmt::print(console_.err, "\n");
}

int Session::fail(const Error& error) {
  fmt::print(console_.err, "instrumentctl: {}\n", error.message);
  return exit_code_for(error.kind);
}

bool Session::connect(int& exit_code) {
  auto client = Client::open(options_.link, RetryPolicy{milliseconds(options_.timeout_ms), options_.retries});
  if (!client) {
    exit_code = fail(client.error());
    return false;
  }
  client_.emplace(std::move(client).value());
  for (const auto& warning : client_->link().warnings()) fmt::print(console_.err, "instrumentctl: warning: {}\n", warning);
  return true;
}

Result<DataType> Session::apply_data_type(const DataTypeOptions& options) {
  if (options.type.empty()) {
    auto current = note(client_->data_type());
    if (current && static_cast<std::uint8_t>(current.value()) >= DATA_TYPE_COUNT) {
      // Asking would only meet silence.
      return Error{ErrorKind::NoResult,
                   fmt::format("the instrument's data type is {}, for which it sends no frames; choose one with --type",
                               static_cast<unsigned>(current.value()))};
    }
    return current;
  }
  const auto type = parse_data_type(options.type);
  if (!type) return Error{ErrorKind::InvalidArgument, fmt::format("unknown data type '{}'", options.type)};
  if (auto set = note(client_->set_data_type(*type, static_cast<std::uint8_t>(options.block))); !set) {
    return set.error();
  }
  return *type;
}

Result<void> Session::take_frames(FrameSource& source, std::size_t count,
                                  const std::function<Result<void>(const SourcedFrame&)>& each, std::string_view what) {
  Progress progress(console_, what, count);
  progress.advance(0);
  for (std::size_t i = 0; i < count; ++i) {
    if (interruption_signal() != 0) return Error{ErrorKind::Interrupted, interruption_text()};
    auto frame = note(source.next());
    if (!frame) return frame.error();
    if (auto taken = each(frame.value()); !taken) return taken;
    progress.advance(i + 1);
  }
  return {};
}

bool pause_for(milliseconds duration) {
  const auto until = Clock::now() + duration;
  while (Clock::now() < until) {
    if (interruption_signal() != 0) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), milliseconds(20)));
  }
  return interruption_signal() == 0;
}

Error interrupted_error() { return Error{ErrorKind::Interrupted, interruption_text()}; }

std::string lower_extension(const std::string& path) {
  auto extension = std::filesystem::path(path).extension().string();
  for (auto& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension;
}

bool is_standard_output(const std::string& path) { return path.empty() || path == "-"; }

Result<OutputFile> open_output(Session& session, const std::string& path) {
  if (is_standard_output(path)) return OutputFile::to_stream(session.console().out, "standard output");
  return OutputFile::create(path);
}

int finish_output(Session& session, int code) {
  auto& out = session.console().out;
  errno = 0;
  out.flush();
  if (out) return code;
  const int why = errno;
  fmt::print(session.console().err, "instrumentctl: writing to standard output failed{}{}\n", why != 0 ? ": " : "",
             why != 0 ? std::strerror(why) : "");
  return code == EXIT_OK ? EXIT_OUTPUT : code;
}

}  // namespace instrument::cli
