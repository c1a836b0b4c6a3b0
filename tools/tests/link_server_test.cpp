// The link server over real sockets, between programs (the client library and
// raw sockets that misbehave) and the scripted instrument.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "fake_instrument.h"
#include "instrument_client.h"
#include "link_server.h"
#include "process.h"

namespace instrument::serve {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeInstrument;
using testing::pack;
using Bytes = std::vector<std::uint8_t>;

constexpr RetryPolicy kPatient{2000ms, 2};

// The server's log, written by its thread and read by the test.
class SharedLog : public std::streambuf {
 public:
  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

 protected:
  int overflow(int c) override {
    if (c == EOF) return 0;
    std::lock_guard lock(mutex_);
    text_.push_back(static_cast<char>(c));
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lock(mutex_);
    text_.append(s, static_cast<std::size_t>(n));
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

fs::path private_directory() {
  const auto path = fs::temp_directory_path() / ("link-server-test-" + std::to_string(::getpid()) + "-" +
                                                 std::to_string(std::random_device{}()));
  fs::create_directory(path);
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// A server in a thread of its own, serving `fake` until the test ends.
class RunningServer {
 public:
  RunningServer(FakeInstrument& fake, ServeOptions options = {}) : directory_(private_directory()), log_(&log_buffer_) {
    options.link = fake.link();
    if (options.socket_path.empty()) options.socket_path = (directory_ / "served.sock").string();
    auto started = LinkServer::start(options, log_);
    if (!started) throw std::runtime_error(started.error().message);
    server_ = std::move(started).value();
    for (const auto& address : server_->addresses()) (address.starts_with("unix:") ? unix_ : tcp_) = address;
    thread_ = std::thread([this] { server_->run([this] { return stop_.load(); }); });
  }
  ~RunningServer() {
    stop();
    fs::remove_all(directory_);
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    server_.reset();
  }

  const std::string& unix_link() const { return unix_; }
  const std::string& tcp_link() const { return tcp_; }
  std::string socket_path() const { return unix_.substr(5); }
  const fs::path& directory() const { return directory_; }
  std::string log() const { return log_buffer_.text(); }

  // Waits (a bounded time) until the log holds a line matching `pattern`.
  bool log_shows(const std::string& pattern, std::chrono::milliseconds limit = 5s) const {
    const std::regex wanted(pattern);
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!std::regex_search(log(), wanted)) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

 private:
  fs::path directory_;
  SharedLog log_buffer_;
  std::ostream log_;
  std::unique_ptr<LinkServer> server_;
  std::string unix_, tcp_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

Client connect(const std::string& link, RetryPolicy policy = kPatient) {
  auto client = Client::open(link, policy);
  if (!client) throw std::runtime_error(client.error().message);
  return std::move(client).value();
}

// A raw connection to the server's Unix socket, for programs that misbehave.
int raw_connection(const std::string& socket_path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot connect to " + socket_path);
  }
  return fd;
}

int raw_tcp_connection(const std::string& tcp_link) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(tcp_link.substr(tcp_link.rfind(':') + 1))));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot connect to " + tcp_link);
  }
  return fd;
}

// A program that sends a hostile peer's bytes to the server without end (at
// the peer's rate, or as fast as the socket takes them) and reads nothing.
class HostileProgram {
 public:
  HostileProgram(int fd, const testing::HostilePeer& peer) : fd_(fd), peer_(peer), thread_([this] { run(); }) {}
  ~HostileProgram() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  HostileProgram(const HostileProgram&) = delete;
  HostileProgram& operator=(const HostileProgram&) = delete;

  std::size_t sent() const { return sent_; }

 private:
  void run() {
    const auto started = std::chrono::steady_clock::now();
    std::size_t position = 0;
    while (!stop_) {
      std::size_t allowed = peer_.chunk.size() - position;
      if (peer_.bytes_per_second != 0) {
        const std::chrono::duration<double> running = std::chrono::steady_clock::now() - started;
        const auto due = static_cast<std::size_t>(running.count() * static_cast<double>(peer_.bytes_per_second));
        allowed = std::min(allowed, due > sent_ ? due - sent_ : 0);
      }
      pollfd waiter{fd_, POLLOUT, 0};
      if (allowed == 0 || ::poll(&waiter, 1, 20) <= 0) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      const ssize_t sent = ::send(fd_, peer_.chunk.data() + position, allowed, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;  // dropped
      if (sent <= 0) continue;
      sent_ += static_cast<std::size_t>(sent);
      position = (position + static_cast<std::size_t>(sent)) % peer_.chunk.size();
    }
  }

  int fd_;
  testing::HostilePeer peer_;
  std::atomic<std::size_t> sent_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The memory the process takes on while a flood goes through the server, from
// a point where the flood has begun (threads, buffers and caches then exist):
// bounded, so far below what a server that kept the bytes would hold. Too
// small a flood (a machine busy elsewhere) cannot tell and is not judged.
class FloodMemory {
 public:
  static constexpr std::size_t kWarmUpBytes = 4u << 20;
  static constexpr std::size_t kTellingBytes = 16u << 20;

  // Called as the flood goes on; the first call past the warm-up takes the measure.
  void note(std::size_t flooded) {
    if (!start_ && flooded >= kWarmUpBytes) start_ = {testing::resident_bytes(), flooded};
  }
  void expect_bounded(std::size_t flooded) const {
    if (!start_ || flooded - start_->second < kTellingBytes) return;
    const std::size_t now = testing::resident_bytes();
    const std::size_t grown = now > start_->first ? now - start_->first : 0;
    const std::size_t since = flooded - start_->second;
    EXPECT_LT(grown, (4u << 20) + since / 4) << since << " bytes went through";
  }

 private:
  std::optional<std::pair<std::size_t, std::size_t>> start_;  // resident bytes, bytes flooded
};

// A frame of the scripted instrument holds 7 * pixel + n, n counting its frames.
int frame_number(const Frame& frame) {
  const int n = frame.values[0];
  for (std::size_t pixel = 0; pixel < PIXEL_COUNT; ++pixel) {
    if (frame.values[pixel] != testing::FakeModel::frame_value(n, pixel)) return -1;
  }
  return n;
}

class ServedOver : public ::testing::TestWithParam<FakeInstrument::Transport> {};

TEST_P(ServedOver, TwoProgramsShareTheInstrumentAndEachGetsItsOwnReplies) {
  FakeInstrument fake(GetParam());
  RunningServer server(fake);
  constexpr int kRounds = 25;
  std::atomic<int> failures{0};
  std::vector<int> frames_seen;

  std::thread settings([&] {
    auto client = connect(server.unix_link());
    for (int i = 0; i < kRounds; ++i) {
      const std::uint32_t time = 21 + static_cast<std::uint32_t>(i);
      auto set = client.set_integration_time_ms(time);  // the client checks the echo
      auto read = client.integration_time_ms();
      auto id = client.identity();
      if (!set || !read || !id || id.value() != "QZ7-1699") ++failures;
    }
  });
  std::thread frames([&] {
    auto client = connect(server.tcp_link());
    for (int i = 0; i < kRounds; ++i) {
      auto frame = client.request_frame_with_state();
      if (!frame) {
        ++failures;
        continue;
      }
      frames_seen.push_back(frame_number(frame.value().frame));
      auto type = client.data_type();
      if (!type || type.value() != DataType::Raw) ++failures;
    }
  });
  settings.join();
  frames.join();
  EXPECT_EQ(failures, 0);
  ASSERT_EQ(frames_seen.size(), static_cast<std::size_t>(kRounds));
  // Every frame is a real exchange: the instrument's frames 0, 1, 2, ... in turn, none shared or repeated.
  for (int i = 0; i < kRounds; ++i) EXPECT_EQ(frames_seen[static_cast<std::size_t>(i)], i);
  // The instrument saw exactly the requests the programs sent: nothing lost, added or repeated.
  EXPECT_EQ(fake.requests().size(), static_cast<std::size_t>(5 * kRounds));
}

INSTANTIATE_TEST_SUITE_P(PtyAndTcp, ServedOver,
                         ::testing::Values(FakeInstrument::Transport::Pty, FakeInstrument::Transport::Tcp),
                         ::testing::PrintToStringParamName());

TEST(LinkServer, GarbageAndAProgramThatStopsReadingDisturbNoOne) {
  FakeInstrument fake(FakeInstrument::Transport::Tcp);
  ServeOptions options;
  options.stalled_output_limit = 400ms;
  options.max_queued_requests = 4;
  RunningServer server(fake, options);

  std::atomic<bool> done{false};
  std::thread flood([&] {
    const int fd = raw_connection(server.socket_path());
    std::mt19937 random(7);
    Bytes garbage(4096);
    while (!done) {
      for (auto& byte : garbage) byte = static_cast<std::uint8_t>(random());
      if (::send(fd, garbage.data(), garbage.size(), MSG_NOSIGNAL) < 0) break;
    }
    ::close(fd);
  });
  // Asks for frames without end and never reads one.
  const int stalled = raw_connection(server.socket_path());
  const int small = 4096;
  ::setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::thread asker([&] {
    const Bytes request = pack(CMD_REQUEST_FRAME, {0});
    while (!done && ::send(stalled, request.data(), request.size(), MSG_NOSIGNAL) > 0) std::this_thread::sleep_for(1ms);
  });

  auto client = connect(server.unix_link());
  for (int i = 0; i < 40; ++i) {
    auto time = client.integration_time_ms();
    ASSERT_TRUE(time) << time.error().message;
    EXPECT_EQ(time.value(), 20u);
  }
  EXPECT_TRUE(server.log_shows(R"(dropped client \d+ .*it stopped reading)")) << server.log();
  done = true;
  flood.join();
  asker.join();
  ::close(stalled);
  server.stop();
  // Only whole requests reached the instrument, none of the garbage.
  for (const auto& request : fake.requests()) {
    EXPECT_TRUE(request.command == CMD_GET_INTEGRATION_TIME || request.command == CMD_REQUEST_FRAME)
        << "command 0x" << std::hex << int(request.command);
  }
  EXPECT_NE(server.log().find("bytes that were no request"), std::string::npos) << server.log();
}

// Whatever a program sends (false headers without end, endless frames, a byte
// every 100 ms, the line rate, as fast as the socket takes it), none of it
// reaches the instrument, the programs beside it are served by their
// deadlines, and the server holds no more memory for it.
TEST(LinkServer, NoHostileProgramKeepsTheOthersFromBeingServed) {
  constexpr RetryPolicy kPolicy{500ms, 2};
  for (const auto& peer : testing::hostile_peers()) {
    SCOPED_TRACE(peer.name);
    FakeInstrument fake(FakeInstrument::Transport::Tcp);
    RunningServer server(fake);
    const bool over_tcp = peer.transport == FakeInstrument::Transport::Tcp;
    FloodMemory memory;
    HostileProgram hostile(over_tcp ? raw_tcp_connection(server.tcp_link()) : raw_connection(server.socket_path()),
                           peer);
    auto client = connect(over_tcp ? server.unix_link() : server.tcp_link(), kPolicy);
    const auto flood_until = std::chrono::steady_clock::now() + 2s;
    std::size_t calls = 0, asked = 0;
    while (calls < 10 || (peer.bytes_per_second == 0 && hostile.sent() < (64u << 20) &&
                          std::chrono::steady_clock::now() < flood_until)) {
      const auto started = std::chrono::steady_clock::now();
      auto id = client.identity();
      ASSERT_TRUE(id) << id.error().message;
      // A generous margin for a loaded machine.
      EXPECT_LT(std::chrono::steady_clock::now() - started, kPolicy.call_deadline() + 2s);
      ++calls;
      asked += client.last_call().attempts.size();
      memory.note(hostile.sent());
    }
    memory.expect_bounded(hostile.sent());
    const auto requests = fake.requests();
    EXPECT_EQ(requests.size(), asked) << "the instrument saw the identity requests alone";
    for (const auto& request : requests) EXPECT_EQ(request.command, CMD_GET_IDENTITY);
  }
}

// Whatever the instrument's link turns into, each program's call through the
// server ends by its own deadline, the server holds no more memory for the
// bytes, and once the instrument answers again so does the server.
TEST(LinkServer, NoHostileInstrumentKeepsACallPastItsDeadline) {
  constexpr RetryPolicy kPolicy{300ms, 2};
  for (const auto& peer : testing::hostile_peers()) {
    SCOPED_TRACE(peer.name);
    FakeInstrument fake(peer.transport);
    RunningServer server(fake);
    FloodMemory memory;
    fake.stream(peer.chunk, peer.bytes_per_second);
    std::atomic<int> late{0};
    const auto program = [&](const std::string& link) {
      auto client = connect(link, kPolicy);
      const std::vector<std::function<bool()>> calls = {
          [&] { return bool(client.identity()); },
          [&] { return bool(client.set_integration_time_ms(30)); },
          [&] { return bool(client.request_frame_with_state()); },
      };
      for (const auto& call : calls) {
        const auto started = std::chrono::steady_clock::now();
        (void)call();
        // A generous margin for a loaded machine.
        if (std::chrono::steady_clock::now() - started > kPolicy.call_deadline() + 2s) ++late;
      }
    };
    std::thread first(program, server.unix_link());
    std::this_thread::sleep_for(100ms);
    std::thread second(program, server.tcp_link());
    for (int wait = 0; wait < 200 && peer.bytes_per_second == 0 && fake.streamed_bytes() < FloodMemory::kWarmUpBytes;
         ++wait) {
      std::this_thread::sleep_for(5ms);
    }
    memory.note(fake.streamed_bytes());
    first.join();
    second.join();
    EXPECT_EQ(late, 0);
    memory.expect_bounded(fake.streamed_bytes());
    fake.end_stream();
    auto client = connect(server.unix_link(), RetryPolicy{1000ms, 3});
    auto id = client.identity();
    EXPECT_TRUE(id) << id.error().message;
    const auto stopping = std::chrono::steady_clock::now();
    server.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 2s);
  }
}

TEST(LinkServer, AProgramThatLeavesMidExchangeLeavesTheLineInStep) {
  FakeInstrument fake(FakeInstrument::Transport::Tcp);
  // Frames trickle out in pieces, so the asker can leave while one is on the line.
  fake.set_responder([&fake](const testing::Request& request) {
    auto reply = fake.model().respond(request);
    if (request.command == CMD_REQUEST_FRAME_WITH_STATE) {
      reply.pause_ms = 5;
      reply.piece_bytes = 200;
    }
    return reply;
  });
  RunningServer server(fake);
  for (int i = 0; i < 5; ++i) {
    const int leaver = raw_connection(server.socket_path());
    const Bytes request = pack(CMD_REQUEST_FRAME_WITH_STATE, {0});
    ASSERT_EQ(::send(leaver, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::this_thread::sleep_for(8ms);
    ::close(leaver);
  }
  auto client = connect(server.tcp_link());
  for (int i = 0; i < 5; ++i) {
    auto frame = client.request_frame_with_state();
    ASSERT_TRUE(frame) << frame.error().message;
    EXPECT_EQ(frame_number(frame.value().frame), 5 + i) << "its own frame, after the five others asked for";
    auto id = client.identity();
    ASSERT_TRUE(id) << id.error().message;
  }
}

TEST(LinkServer, ProgramsBeyondTheLimitAreTurnedAwayAsBusy) {
  FakeInstrument fake(FakeInstrument::Transport::Tcp);
  ServeOptions options;
  options.max_clients = 1;
  RunningServer server(fake, options);
  auto first = connect(server.unix_link());
  ASSERT_TRUE(first.identity());
  auto second = connect(server.tcp_link(), RetryPolicy{500ms, 0});
  auto refused = second.identity();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::LinkFailure);
  EXPECT_NE(refused.error().message.find("another client holds the instrument"), std::string::npos)
      << refused.error().message;
  EXPECT_TRUE(first.identity()) << "the first one is still served";
}

TEST(LinkServer, TheLogSaysWhichProgramChangedWhat) {
  FakeInstrument fake(FakeInstrument::Transport::Tcp);
  RunningServer server(fake);
  auto watcher = connect(server.tcp_link());
  auto changer = connect(server.unix_link());
  ASSERT_TRUE(watcher.request_frame_with_state());
  ASSERT_TRUE(changer.set_integration_time_ms(30));
  ASSERT_TRUE(changer.open_shutter(Shutter::One));
  ASSERT_TRUE(changer.set_data_type(DataType::Average, 4));
  auto seen = watcher.request_frame_with_state();
  ASSERT_TRUE(seen);
  // What one program set, the other sees in the frame's state.
  EXPECT_EQ(seen.value().state.integration_time_ms, 30u);
  EXPECT_EQ(seen.value().state.shutters, SHUTTER_1_OPEN);
  EXPECT_EQ(seen.value().state.block_length, 4u);
  const std::string me = "client 2 \\(link_server_tes[^,]*, pid " + std::to_string(::getpid()) + "\\)";
  EXPECT_TRUE(server.log_shows(me + " set the integration time to 30 ms \\(was 20 ms\\)")) << server.log();
  EXPECT_TRUE(server.log_shows(me + " opened shutter 1 \\(was closed\\)")) << server.log();
  EXPECT_TRUE(server.log_shows(me + " set the data type to average, block 4 \\(was raw, block 1\\)")) << server.log();

  // The scripted adjustment leaves three frame requests unanswered, then settles at 42 ms.
  auto reached = changer.auto_expose(10s, 250ms);
  ASSERT_TRUE(reached) << reached.error().message;
  EXPECT_EQ(reached.value(), 42u);
  ASSERT_TRUE(watcher.request_frame_with_state());
  EXPECT_TRUE(server.log_shows("the automatic exposure that " + me +
                               " started set the integration time to 42 ms \\(was 30 ms\\)"))
      << server.log();
}

TEST(LinkServer, TheSocketIsPrivateAndOnlyAStaleOneIsReplaced) {
  FakeInstrument fake(FakeInstrument::Transport::Tcp);
  const fs::path directory = private_directory();
  const std::string path = (directory / "s.sock").string();
  {
    // Left behind by a server that died: a socket file nobody listens on.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  std::ostringstream log;
  ServeOptions options;
  options.link = fake.link();
  options.socket_path = path;
  auto server = LinkServer::start(options, log);
  ASSERT_TRUE(server) << server.error().message;
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  options.tcp_port = -1;
  auto second = LinkServer::start(options, log);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message.find("another server already listens"), std::string::npos);
  server.value().reset();
  EXPECT_FALSE(fs::exists(path)) << "removed when the server ends";

  std::ofstream(path) << "not a socket";
  auto third = LinkServer::start(options, log);
  ASSERT_FALSE(third);
  EXPECT_NE(third.error().message.find("is not a socket"), std::string::npos);
  std::ifstream kept(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "not a socket");
  fs::remove_all(directory);
}

TEST(LinkServer, ALostLinkIsOpenedAgain) {
  FakeInstrument fake(FakeInstrument::Transport::Tcp);
  RunningServer server(fake);
  auto client = connect(server.unix_link(), RetryPolicy{1000ms, 5});
  ASSERT_TRUE(client.identity());
  fake.drop_connection();
  EXPECT_TRUE(server.log_shows("lost the instrument's link")) << server.log();
  EXPECT_TRUE(server.log_shows("is open again")) << server.log();
  auto id = client.identity();
  EXPECT_TRUE(id) << id.error().message;
}

// A program of another user of this machine may not drive the instrument: it
// takes root to run one.
TEST(LinkServer, AProgramOfAnotherUserIsRefused) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run a program as another user";
  FakeInstrument fake(FakeInstrument::Transport::Tcp);
  RunningServer server(fake);
  const int port = std::stoi(server.tcp_link().substr(server.tcp_link().rfind(':') + 1));
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setuid(65534) != 0) ::_exit(2);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
    const std::uint8_t request[] = {0x55, 0xAA, 0x50, 0x00, 0x01, 0x00, 0x00, 0x00};
    (void)::send(fd, request, sizeof request, MSG_NOSIGNAL);
    char reply[128];
    const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
    ::_exit(n > 0 && reply[0] == 'r' ? 0 : 4);  // "refused: ..."
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(server.log_shows("refused a program of user 65534")) << server.log();
  EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace instrument::serve
