#include "board/host_endpoints.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

    TcpClient second(tcp.port());
    ASSERT_TRUE(second.connected());  // accepted by the kernel, then closed by the endpoint
    std::vector<std::uint8_t> none = read_some(second.fd(), tcp, 1);
    EXPECT_TRUE(none.empty());

    ASSERT_EQ(::send(client.fd(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    pump_to_chip(tcp, bytes.size());
    EXPECT_EQ(rx.bytes(), bytes);
    for (const std::uint8_t b : bytes) link.byte_from_chip(b);
    EXPECT_EQ(read_some(client.fd(), tcp, bytes.size()), bytes);
  }

  // After the client left, the next one is served.
  for (int i = 0; i < 200 && tcp.client_connected(); ++i) {
    tcp.poll(queue.now());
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

}  // namespace
}  // namespace emu
