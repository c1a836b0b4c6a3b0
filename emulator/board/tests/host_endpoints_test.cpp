#include "board/host_endpoints.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fakes.h"

namespace emu {
namespace {

using test::FakeSerialInput;

// Every byte value, including those a cooked terminal would translate.
std::vector<std::uint8_t> all_byte_values() {
  std::vector<std::uint8_t> bytes(256);
  for (int i = 0; i < 256; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return bytes;
}

// Runs the line (and the endpoint) for `duration` of virtual time.
void run_line(EventQueue& queue, HostEndpoint& endpoint, Picoseconds duration) {
  const Picoseconds end = queue.now() + duration;
  while (queue.now() < end) {
    endpoint.poll(queue.now());
    queue.run_until(std::min(end, queue.now() + 500 * kMicrosecond));
  }
}

class EndpointTest : public ::testing::Test {
 protected:
  // Polls the endpoint and runs the line until `count` bytes reached the chip.
  void pump_to_chip(HostEndpoint& endpoint, std::size_t count) {
    for (int i = 0; i < 200 && rx.received.size() < count; ++i) {
      endpoint.poll(queue.now());
      queue.run_until(queue.now() + 10 * kMillisecond);
      if (rx.received.size() < count) ::usleep(1000);
    }
  }
  // Reads from `fd` until `count` bytes came or a bounded wait ran out.
  static std::vector<std::uint8_t> read_some(int fd, HostEndpoint& endpoint, std::size_t count) {
    std::vector<std::uint8_t> got;
    for (int i = 0; i < 200 && got.size() < count; ++i) {
      endpoint.poll(0);
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      std::uint8_t buffer[512];
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      got.insert(got.end(), buffer, buffer + n);
    }
    return got;
  }

  EventQueue queue;
  FakeSerialInput rx{queue};
  HostLink link{queue, rx, HostLink::Settings{}};
};

TEST_F(EndpointTest, PseudoTerminalIsRawAndCarriesEveryByteBothWays) {
  PtyEndpoint pty(link);
  ASSERT_EQ(pty.slave_path().rfind("/dev/pts/", 0), 0u) << pty.slave_path();
  const int fd = ::open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  termios tio{};
  ASSERT_EQ(tcgetattr(fd, &tio), 0);
  EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(tio.c_iflag & (ICRNL | IXON | ISTRIP), 0u);
  EXPECT_EQ(tio.c_oflag & OPOST, 0u);

  const auto bytes = all_byte_values();
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  pump_to_chip(pty, bytes.size());
  EXPECT_EQ(rx.bytes(), bytes);

  for (const std::uint8_t b : bytes) link.byte_from_chip(b);
  EXPECT_EQ(read_some(fd, pty, bytes.size()), bytes);
  ::close(fd);

  // The host program may close and reopen the terminal.
  const int again = ::open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(again, 0);
  link.byte_from_chip(0x42);
  EXPECT_EQ(read_some(again, pty, 1), (std::vector<std::uint8_t>{0x42}));
  ::close(again);
}

class TcpClient {
 public:
  explicit TcpClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~TcpClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

TEST_F(EndpointTest, TcpRoundTripOnLoopbackOneClientAtATime) {
  TcpEndpoint tcp(link, 0);
  ASSERT_NE(tcp.port(), 0);
  EXPECT_EQ(tcp.where(), "127.0.0.1:" + std::to_string(tcp.port()));

  link.byte_from_chip(0x01);  // nobody connected: dropped
  EXPECT_EQ(tcp.dropped(), 1u);

  const auto bytes = all_byte_values();
  {
    TcpClient client(tcp.port());
    ASSERT_TRUE(client.connected());
    for (int i = 0; i < 200 && !tcp.client_connected(); ++i) {
      tcp.poll(queue.now());
      ::usleep(1000);
    }
    ASSERT_TRUE(tcp.client_connected());

    // A second client is told why, then closed; the first keeps the line.
    TcpClient second(tcp.port());
    ASSERT_TRUE(second.connected());
    const std::vector<std::uint8_t> busy = read_some(second.fd(), tcp, 100);
    EXPECT_EQ(std::string(busy.begin(), busy.end()), "busy: another client holds the instrument\n");
    EXPECT_TRUE(tcp.client_connected());

    ASSERT_EQ(::send(client.fd(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    pump_to_chip(tcp, bytes.size());
    EXPECT_EQ(rx.bytes(), bytes);
    for (const std::uint8_t b : bytes) link.byte_from_chip(b);
    EXPECT_EQ(read_some(client.fd(), tcp, bytes.size()), bytes);
  }

  // After the client left (and the time a half-closed client is given), the next one is served.
  for (int i = 0; i < 200 && tcp.client_connected(); ++i) {
    run_line(queue, tcp, 10 * kMillisecond);
    ::usleep(1000);
  }
  EXPECT_FALSE(tcp.client_connected());
  TcpClient next(tcp.port());
  ASSERT_TRUE(next.connected());
  for (int i = 0; i < 200 && !tcp.client_connected(); ++i) {
    tcp.poll(queue.now());
    ::usleep(1000);
  }
  link.byte_from_chip(0x42);
  EXPECT_EQ(read_some(next.fd(), tcp, 1), (std::vector<std::uint8_t>{0x42}));
}

// Writes all it can without blocking; the bytes the OS took.
std::size_t write_until_blocked(int fd, std::size_t limit) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::vector<std::uint8_t> block(4096, 0x5A);
  std::size_t written = 0;
  while (written < limit) {
    const ssize_t n = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  return written;
}

// Waits (running the line) until the endpoint has let its client go.
void wait_for_disconnect(EventQueue& queue, TcpEndpoint& tcp) {
  for (int i = 0; i < 200 && tcp.client_connected(); ++i) {
    run_line(queue, tcp, kMillisecond);
    ::usleep(1000);
  }
}

TEST_F(EndpointTest, AFloodingClientMeetsBackpressureAndItsBytesGoWithIt) {
  TcpEndpoint tcp(link, 0);
  {
    TcpClient client(tcp.port());
    ASSERT_TRUE(client.connected());
    const std::size_t offered = 64u << 20;
    const std::size_t taken = write_until_blocked(client.fd(), offered);
    // The OS buffers fill and the writer blocks: the endpoint took only what the line carried.
    EXPECT_LT(taken, offered);
    run_line(queue, tcp, 10 * kMillisecond);
    EXPECT_LE(link.pending(), HostEndpoint::kInputWindow);
    const std::size_t line_bytes = static_cast<std::size_t>(10 * kMillisecond / link.byte_time());
    EXPECT_LE(rx.received.size(), line_bytes + HostEndpoint::kInputWindow);
    EXPECT_GE(rx.received.size(), line_bytes - 2);
    const linger abortive{1, 0};  // a killed client: the connection is reset
    ::setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  }
  wait_for_disconnect(queue, tcp);
  ASSERT_FALSE(tcp.client_connected());
  // The line falls silent at once: nothing of the flood stays queued.
  EXPECT_LE(link.pending(), 1u);
  const std::size_t before = rx.received.size();
  run_line(queue, tcp, 10 * kMillisecond);
  EXPECT_LE(rx.received.size(), before + 1);
}

TEST_F(EndpointTest, AClientThatLeavesInTheMiddleOfAFloodTakesItsBytesWithIt) {
  TcpEndpoint tcp(link, 0);
  {
    TcpClient client(tcp.port());
    ASSERT_TRUE(client.connected());
    const std::vector<std::uint8_t> flood(32 * 1024, 0x5A);  // within the OS buffers: its FIN follows at once
    ASSERT_EQ(::send(client.fd(), flood.data(), flood.size(), 0), static_cast<ssize_t>(flood.size()));
  }
  wait_for_disconnect(queue, tcp);
  ASSERT_FALSE(tcp.client_connected());
  EXPECT_LE(rx.received.size() + link.pending(), 2 * HostEndpoint::kInputWindow);
}

TEST_F(EndpointTest, AFlooderGivesWayToTheNextClient) {
  // A flooder that is killed (or still alive) keeps its kernel's queue pouring in at
  // line rate; the next client must not be told "busy" for as long as that lasts.
  TcpEndpoint tcp(link, 0);
  TcpClient flooder(tcp.port());
  ASSERT_TRUE(flooder.connected());
  for (int i = 0; i < 200 && !tcp.client_connected(); ++i) {
    tcp.poll(queue.now());
    ::usleep(1000);
  }
  ASSERT_GT(write_until_blocked(flooder.fd(), 16u << 20), TcpEndpoint::kFloodInputLimit);
  TcpClient next(tcp.port());
  ASSERT_TRUE(next.connected());
  run_line(queue, tcp, kMillisecond);
  link.byte_from_chip(0x42);
  EXPECT_EQ(read_some(next.fd(), tcp, 1), (std::vector<std::uint8_t>{0x42}));
}

TEST_F(EndpointTest, AHalfClosedClientStillGetsItsReplyAndThenTheEndOfTheStream) {
  TcpEndpoint tcp(link, 0);
  TcpClient client(tcp.port());
  ASSERT_TRUE(client.connected());
  const std::vector<std::uint8_t> request = {0x55, 0xAA, 0x50, 0x00, 0x01, 0x00, 0x00, 0x00};
  ASSERT_EQ(::send(client.fd(), request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  ASSERT_EQ(::shutdown(client.fd(), SHUT_WR), 0);  // as `printf ... | socat - TCP:...` does
  for (int i = 0; i < 200 && rx.received.size() < request.size(); ++i) {
    run_line(queue, tcp, kMillisecond);
    ::usleep(500);
  }
  EXPECT_EQ(rx.bytes(), request);
  ASSERT_TRUE(tcp.client_connected());
  for (const std::uint8_t b : {0x55, 0xAA, 0x50}) link.byte_from_chip(b);
  EXPECT_EQ(read_some(client.fd(), tcp, 3), (std::vector<std::uint8_t>{0x55, 0xAA, 0x50}));
  // Quiet for the linger time: the instrument closes its side and the client reads the end.
  run_line(queue, tcp, TcpEndpoint::kHalfCloseLinger + kMillisecond);
  EXPECT_FALSE(tcp.client_connected());
  std::uint8_t byte = 0;
  EXPECT_EQ(::recv(client.fd(), &byte, 1, 0), 0);
}

TEST_F(EndpointTest, SharedLinkAnswersTheEndpointThatIsTalking) {
  LinkOwnership shared;
  PtyEndpoint pty(link, &shared);
  TcpEndpoint tcp(link, 0, &shared);
  const int terminal = ::open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(terminal, 0);
  TcpClient client(tcp.port());
  ASSERT_TRUE(client.connected());

  link.byte_from_chip(0x01);  // nobody asked: nobody gets it
  std::uint8_t one = 0x10;
  ASSERT_EQ(::send(client.fd(), &one, 1, 0), 1);
  pump_to_chip(tcp, 1);
  link.byte_from_chip(0x11);  // the reply to the TCP client
  EXPECT_EQ(read_some(client.fd(), tcp, 1), (std::vector<std::uint8_t>{0x11}));

  std::uint8_t two = 0x20;
  ASSERT_EQ(::write(terminal, &two, 1), 1);
  pump_to_chip(pty, 2);
  link.byte_from_chip(0x21);  // the reply to the terminal, not to the idle TCP client
  EXPECT_EQ(read_some(terminal, pty, 1), (std::vector<std::uint8_t>{0x21}));
  EXPECT_TRUE(read_some(client.fd(), tcp, 1).empty());
  EXPECT_EQ(pty.dropped(), 2u);  // 0x01, 0x11
  ::close(terminal);
}

TEST(PtyLink, IsAStableNameForTheTerminalWhileTheEndpointLives) {
  namespace fs = std::filesystem;
  EventQueue queue;
  FakeSerialInput rx{queue};
  HostLink link{queue, rx, HostLink::Settings{}};
  const fs::path dir = fs::temp_directory_path() / ("pty-link-test-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path name = dir / "instrument";
  fs::create_symlink("/nonexistent/old-run", name);  // a stale link from an earlier run is replaced
  {
    PtyEndpoint pty(link, nullptr, name.string());
    EXPECT_EQ(fs::read_symlink(name), pty.slave_path());
    const int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    EXPECT_GE(fd, 0);
    ::close(fd);
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(name)));
  // A file that is not a link is never overwritten.
  std::ofstream(name) << "keep me";
  EXPECT_THROW(PtyEndpoint(link, nullptr, name.string()), std::system_error);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(name)));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace emu
