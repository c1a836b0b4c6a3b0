// instrumentctl as a program, where the process matters: what it leaves of
// its files and of the serial port's settings on every way out (full disk,
// file-size limit, signals, a lost link), and that no peer can keep it past
// its deadline.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fake_instrument.h"
#include "instrumentctl.h"
#include "interruption.h"
#include "output_file.h"
#include "process.h"

namespace instrument {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeInstrument;
using testing::ProgramOptions;
using testing::ProgramResult;
using testing::Reply;
using testing::Request;
using testing::RunningProgram;

constexpr std::string_view OLD_CONTENT = "rows of an earlier run\n";

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Waits (bounded) until `condition` holds.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A plain frame request, or one for a frame with its state (what grab and plot use).
bool asks_for_a_frame(const Request& r) {
  return r.command == CMD_REQUEST_FRAME || r.command == CMD_REQUEST_FRAME_WITH_STATE;
}

std::size_t frame_requests(const FakeInstrument& fake) {
  const auto requests = fake.requests();
  return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), asks_for_a_frame));
}

enum class FileAfter {
  Untouched,  // the earlier file, byte for byte
  Absent,     // no file was there and none is
  CutShort,   // a whole file whose status says it was cut short
  NotAFile,   // the target is a device
};

struct OutputCase {
  std::string name;
  std::vector<std::string> args;  // "{out}" stands for the target's path
  std::string target_name;        // in the test's directory; empty: none
  bool target_exists = false;
  std::function<void(FakeInstrument&)> setup;
  std::optional<unsigned long> file_size_limit;
  std::string stdout_path;
  std::vector<int> stop_signals;  // sent back to back once three frames have been asked for
  int exit_code = 0;
  FileAfter after = FileAfter::Untouched;
  std::string message;  // part of what standard error must say
};

Reply silence(const Request&) { return {}; }

// Frames come slowly, so that a grab is still running when the signal comes.
std::function<void(FakeInstrument&)> slow_frames() {
  return [](FakeInstrument& fake) {
    fake.set_responder([&fake](const Request& request) {
      if (asks_for_a_frame(request)) std::this_thread::sleep_for(30ms);
      return fake.model().respond(request);
    });
  };
}

// The instrument answers three frame requests, then falls silent.
std::function<void(FakeInstrument&)> silent_after_three_frames() {
  return [](FakeInstrument& fake) {
    fake.set_responder([&fake, served = 0](const Request& request) mutable {
      if (asks_for_a_frame(request) && ++served > 3) return Reply{};
      return fake.model().respond(request);
    });
  };
}

// Rows of a CSV grab (lines that are neither comments nor the header).
std::size_t csv_rows(const std::string& text) {
  std::istringstream in(text);
  std::size_t rows = 0;
  for (std::string line; std::getline(in, line);) rows += !line.starts_with('#') && !line.starts_with("timestamp");
  return rows;
}

void expect_cut_short(const fs::path& path, const std::string& why) {
  const std::string text = read_all(path);
  if (path.extension() == ".json") {
    const auto document = nlohmann::json::parse(text);  // throws, and fails the test, when invalid
    EXPECT_EQ(document["status"], "cut short");
    EXPECT_GE(document["rows"], 1u);
    EXPECT_EQ(document["rows"], document["frames"].size());
    EXPECT_NE(document["note"].get<std::string>().find(why), std::string::npos) << document["note"];
    return;
  }
  std::istringstream in(text);
  std::string status;
  while (std::getline(in, status) && !status.starts_with("# status: ")) {
  }
  const std::size_t rows = csv_rows(text);
  EXPECT_GE(rows, 1u);
  EXPECT_TRUE(status.starts_with(fmt::format("# status: cut short, {} of ", rows))) << status;
  EXPECT_NE(status.find(why), std::string::npos) << status;
}

TEST(OutputFailures, LeaveTheFileWholeOrUntouchedAndExitNonZero) {
  const OutputCase cases[] = {
      {"existing file, silent instrument", {"grab", "-n", "3", "-o", "{out}"}, "frames.csv", true,
       [](FakeInstrument& f) { f.set_responder(silence); }, {}, {}, {}, cli::EXIT_NO_REPLY, FileAfter::Untouched,
       "no reply"},
      {"grab to /dev/full", {"grab", "-n", "3", "-o", "/dev/full"}, "", false, {}, {}, {}, {}, cli::EXIT_OUTPUT,
       FileAfter::NotAFile, "writing /dev/full failed: No space left on device"},
      {"grab under a file-size limit", {"grab", "-n", "40", "-o", "{out}"}, "frames.csv", true, {}, 20'000, {}, {},
       cli::EXIT_OUTPUT, FileAfter::Untouched, "File too large"},
      {"plot under a file-size limit", {"plot", "-o", "{out}"}, "frame.png", true, {}, 8'000, {}, {}, cli::EXIT_OUTPUT,
       FileAfter::Untouched, "plot"},
      {"plot to /dev/full", {"plot", "-o", "/dev/full"}, "", false, {}, {}, {}, {}, cli::EXIT_OUTPUT, FileAfter::NotAFile,
       "/dev/full"},
      {"frame to a full standard output", {"frame"}, "", false, {}, {}, "/dev/full", {}, cli::EXIT_OUTPUT,
       FileAfter::NotAFile, "writing to standard output failed"},
      {"identity to a full standard output", {"identity"}, "", false, {}, {}, "/dev/full", {}, cli::EXIT_OUTPUT,
       FileAfter::NotAFile, "writing to standard output failed"},
      {"SIGINT during a JSON grab", {"grab", "-n", "1000", "-o", "{out}"}, "frames.json", true, slow_frames(), {}, {},
       {SIGINT}, cli::EXIT_SIGNAL_BASE + SIGINT, FileAfter::CutShort, "interrupted by SIGINT"},
      {"SIGTERM during a CSV grab", {"grab", "-n", "1000", "-o", "{out}"}, "frames.csv", false, slow_frames(), {}, {},
       {SIGTERM}, cli::EXIT_SIGNAL_BASE + SIGTERM, FileAfter::CutShort, "interrupted by SIGTERM"},
      // A second signal right after the first must not cost the rows being saved. (Of two
      // signals pending at once, Linux delivers the lower-numbered first.)
      {"SIGINT, then SIGTERM at once, during a CSV grab", {"grab", "-n", "1000", "-o", "{out}"}, "frames.csv", true,
       slow_frames(), {}, {}, {SIGINT, SIGTERM}, cli::EXIT_SIGNAL_BASE + SIGINT, FileAfter::CutShort,
       "interrupted by SIGINT"},
      {"SIGHUP, then SIGTERM at once, during a JSON grab", {"grab", "-n", "1000", "-o", "{out}"}, "frames.json", false,
       slow_frames(), {}, {}, {SIGHUP, SIGTERM}, cli::EXIT_SIGNAL_BASE + SIGHUP, FileAfter::CutShort,
       "interrupted by SIGHUP"},
      {"SIGINT twice during a CSV grab", {"grab", "-n", "1000", "-o", "{out}"}, "frames.csv", false, slow_frames(), {},
       {}, {SIGINT, SIGINT}, cli::EXIT_SIGNAL_BASE + SIGINT, FileAfter::CutShort, "interrupted by SIGINT"},
      {"SIGINT before the first row", {"grab", "-n", "5", "-o", "{out}"}, "frames.csv", true,
       [](FakeInstrument& f) { f.set_responder(silence); }, {}, {}, {SIGINT}, cli::EXIT_SIGNAL_BASE + SIGINT,
       FileAfter::Untouched, "interrupted by SIGINT"},
      {"link lost during a grab", {"grab", "-n", "10", "-o", "{out}"}, "frames.json", false,
       silent_after_three_frames(), {}, {}, {}, cli::EXIT_NO_REPLY, FileAfter::CutShort, "no reply to request-frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto directory = fs::temp_directory_path() / ("instrumentctl-failures-" + std::to_string(::getpid()));
    fs::remove_all(directory);
    fs::create_directories(directory);
    const fs::path target = c.target_name.empty() ? fs::path() : directory / c.target_name;
    if (c.target_exists) std::ofstream(target) << OLD_CONTENT;

    FakeInstrument fake(FakeInstrument::Transport::Pty);
    if (c.setup) c.setup(fake);
    std::vector<std::string> argv = {INSTRUMENTCTL_PATH, "--link", fake.link(), "--timeout", "300", "--retries", "1"};
    for (const auto& arg : c.args) argv.push_back(arg == "{out}" ? target.string() : arg);
    RunningProgram program(argv, ProgramOptions{{}, 30s, c.stdout_path, c.file_size_limit});
    if (!c.stop_signals.empty()) {
      const std::size_t wanted = c.after == FileAfter::CutShort ? 3 : 1;
      const bool asked = eventually([&] { return c.after == FileAfter::CutShort ? frame_requests(fake) >= wanted
                                                                                 : !fake.requests().empty(); });
      EXPECT_TRUE(asked) << "the tool never asked the instrument";
      for (const int signal_number : c.stop_signals) program.send_signal(signal_number);
    }
    const ProgramResult result = program.finish();

    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    switch (c.after) {
      case FileAfter::Untouched: EXPECT_EQ(read_all(target), OLD_CONTENT); break;
      case FileAfter::Absent: EXPECT_FALSE(fs::exists(target)); break;
      case FileAfter::CutShort: expect_cut_short(target, c.message); break;
      case FileAfter::NotAFile: break;
    }
    // No temporary file is left behind.
    const auto left = static_cast<std::size_t>(std::distance(fs::directory_iterator(directory), {}));
    EXPECT_EQ(left, c.target_exists || c.after == FileAfter::CutShort ? 1u : 0u);
    fs::remove_all(directory);
  }
}

// A stop that something blocks (here nothing ends it) is given up by a signal
// that comes after its grace, and that leaves no temporary file behind; one
// that comes sooner is absorbed.
TEST(StopSignals, GiveUpABlockedStopOnlyAfterItsGraceLeavingNothingBehind) {
  const auto directory = fs::temp_directory_path() / ("instrumentctl-blocked-stop-" + std::to_string(::getpid()));
  fs::remove_all(directory);
  fs::create_directories(directory);
  auto files_in = [&] { return std::distance(fs::directory_iterator(directory), {}); };
  const pid_t child = ::fork();
  if (child == 0) {
    install_interruption_handlers();
    auto file = OutputFile::create((directory / "frames.csv").string());
    if (!file || !file.value().write("rows\n")) ::_exit(99);
    ::raise(SIGINT);  // an orderly stop that never ends
    for (;;) ::pause();
  }
  ASSERT_TRUE(eventually([&] { return files_in() == 1; })) << "no temporary file";
  ::kill(child, SIGTERM);
  std::this_thread::sleep_for(300ms);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0) << "a signal right after the first ended the stop";
  std::this_thread::sleep_for(kOrderlyStopGrace);
  ::kill(child, SIGTERM);
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == cli::EXIT_SIGNAL_BASE + SIGINT) << status;
  EXPECT_EQ(files_in(), 0);
  fs::remove_all(directory);
}

bool same_settings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 && cfgetispeed(&a) == cfgetispeed(&b) &&
         cfgetospeed(&a) == cfgetospeed(&b);
}

struct PtyPair {
  PtyPair() {
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("no pseudo-terminal");
  }
  ~PtyPair() {
    ::close(slave);
    ::close(master);
  }
  termios settings() const {
    termios tio{};
    ::tcgetattr(slave, &tio);
    return tio;
  }
  int master = -1;
  int slave = -1;
  char name[128] = {};
};

// A terminal named by mistake (or the instrument's port) gets back the
// settings it had, however the tool ends.
TEST(SerialPortSettings, AreRestoredOnEveryWayOut) {
  struct Case {
    std::string name;
    std::vector<int> signals;
    int exit_code;
  };
  const Case cases[] = {
      {"normal end", {}, cli::EXIT_NO_REPLY},
      {"SIGTERM", {SIGTERM}, cli::EXIT_SIGNAL_BASE + SIGTERM},
      {"SIGHUP", {SIGHUP}, cli::EXIT_SIGNAL_BASE + SIGHUP},
      {"SIGINT twice", {SIGINT, SIGINT}, cli::EXIT_SIGNAL_BASE + SIGINT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PtyPair pty;  // a fresh pty is in the cooked mode of a shell's terminal
    const termios before = pty.settings();
    const std::string timeout = c.signals.empty() ? "200" : "5000";
    RunningProgram program({INSTRUMENTCTL_PATH, "--link", pty.name, "--timeout", timeout, "--retries", "0", "identity"});
    if (!c.signals.empty()) {
      ASSERT_TRUE(eventually([&] { return !same_settings(pty.settings(), before); })) << "the tool never opened the port";
      for (int signal_number : c.signals) program.send_signal(signal_number);
    }
    const auto result = program.finish();
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
    EXPECT_TRUE(same_settings(pty.settings(), before));
  }
}

TEST(SerialPortSettings, ATerminalInUseBySomeoneElseGetsAWarning) {
  PtyPair pty;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // A session whose controlling terminal is the pty, as a shell in a second window.
  const pid_t shell = ::fork();
  if (shell == 0) {
    ::setsid();
    const int fd = ::open(pty.name, O_RDWR);  // the first terminal a session leader opens becomes its own
    const char byte = fd >= 0 ? 1 : 0;
    (void)!::write(ready[1], &byte, 1);
    for (;;) ::pause();
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 1);

  const auto result =
      testing::run_program({INSTRUMENTCTL_PATH, "--link", pty.name, "--timeout", "100", "--retries", "0", "identity"});
  ::kill(shell, SIGKILL);
  ::waitpid(shell, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_EQ(result.exit_code, cli::EXIT_NO_REPLY);
  EXPECT_NE(result.err.find(std::string("warning: ") + pty.name + " is the terminal of a running program"),
            std::string::npos)
      << result.err;
}

// A loopback TCP peer that, once a client connects, does what `serve` says
// with the connection.
class TcpPeer {
 public:
  explicit TcpPeer(std::function<void(int fd, const std::atomic<bool>& stop)> serve) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("no loopback port");
    }
    link_ = "tcp://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    thread_ = std::thread([this, serve = std::move(serve)] {
      while (!stop_) {
        pollfd waiter{listener_, POLLIN, 0};
        if (::poll(&waiter, 1, 20) <= 0) continue;
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) continue;
        serve(fd, stop_);
        ::close(fd);
      }
    });
  }
  ~TcpPeer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  const std::string& link() const { return link_; }

 private:
  int listener_ = -1;
  std::string link_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Whatever a peer sends, the tool ends by its deadline: here one call's
// attempts, 300 ms each.
TEST(Deadlines, NoPeerKeepsTheToolPastItsDeadline) {
  for (const auto& peer : testing::hostile_peers()) {
    for (const std::vector<std::string>& command : {std::vector<std::string>{"identity"}, {"grab", "-n", "2", "-o", "-"}}) {
      SCOPED_TRACE(peer.name + ": " + command.front());
      FakeInstrument fake(peer.transport);
      fake.stream(peer.chunk, peer.bytes_per_second);
      std::vector<std::string> argv = {INSTRUMENTCTL_PATH, "--link", fake.link(), "--timeout", "300", "--retries", "2"};
      argv.insert(argv.end(), command.begin(), command.end());
      const auto started = std::chrono::steady_clock::now();
      const auto result = testing::run_program(argv, {}, 20s);  // killed (-1) if it hangs
      EXPECT_LT(std::chrono::steady_clock::now() - started, 900ms + 3s) << "a generous margin for a loaded machine";
      EXPECT_TRUE(result.exit_code == cli::EXIT_BAD_REPLY || result.exit_code == cli::EXIT_NO_REPLY) << result.err;
    }
  }
}

// Ctrl-C while the instrument adjusts: the tool ends the adjustment (a time
// outside the steps' range ends it at the next step), sets the user's time
// back and says so, whichever time the user had.
TEST(AutoExposureStopped, EndsTheAdjustmentAndSetsTheUsersTimeBack) {
  for (const std::uint32_t user_time_ms : {20u, 150u}) {
    SCOPED_TRACE(user_time_ms);
    FakeInstrument fake(FakeInstrument::Transport::Pty);
    fake.model().time_ms = user_time_ms;
    fake.model().adjustment_requests = -1;  // it would never end by itself
    RunningProgram program({INSTRUMENTCTL_PATH, "--link", fake.link(), "--timeout", "300", "auto-exposure"},
                           ProgramOptions{{}, 30s, {}, {}});
    const bool adjusting = eventually([&] { return frame_requests(fake) >= 1; });
    ASSERT_TRUE(adjusting) << "the tool never waited for the adjustment";
    program.send_signal(SIGINT);
    const ProgramResult result = program.finish();
    EXPECT_EQ(result.exit_code, cli::EXIT_SIGNAL_BASE + SIGINT) << result.err;
    EXPECT_NE(result.err.find(fmt::format(
                  "interrupted by SIGINT: the adjustment was ended and the integration time set back to {} ms",
                  user_time_ms)),
              std::string::npos)
        << result.err;
    EXPECT_EQ(fake.model().time_ms, user_time_ms);
    std::vector<std::uint32_t> times_set;
    for (const auto& request : fake.requests()) {
      if (request.command != CMD_SET_INTEGRATION_TIME) continue;
      times_set.push_back(read_be32(std::span(request.payload).first<4>()));
    }
    // 100 ms lies outside the steps' range; a user's 150 ms ends it by itself.
    const auto expected = user_time_ms == 20 ? std::vector<std::uint32_t>{100, 20} : std::vector<std::uint32_t>{150};
    EXPECT_EQ(times_set, expected);
  }
}

// The virtual instrument serves one TCP client; it turns a second away with a
// line of text, or (a build without that line) by closing at once. Either way
// the user is told why, not just that the link failed.
TEST(SecondClient, IsToldThatAnotherClientHoldsTheInstrument) {
  for (const bool says_busy : {true, false}) {
    SCOPED_TRACE(says_busy ? "busy line" : "closed at once");
    TcpPeer refuser([says_busy](int fd, const std::atomic<bool>&) {
      constexpr std::string_view LINE = "busy: another client holds the instrument\n";
      if (says_busy) (void)!::send(fd, LINE.data(), LINE.size(), MSG_NOSIGNAL);
    });
    const auto result = testing::run_program({INSTRUMENTCTL_PATH, "--link", refuser.link(), "identity"}, {}, 20s);
    EXPECT_EQ(result.exit_code, cli::EXIT_LINK);
    EXPECT_NE(result.err.find("another client holds the instrument"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(refuser.link()), std::string::npos) << result.err;
  }
}

}  // namespace
}  // namespace instrument
