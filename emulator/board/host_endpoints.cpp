#include "host_endpoints.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace emu {

namespace {

// Upper bounds on the work of one poll() call, so a flood from the host
// cannot starve the emulator's run loop.
constexpr std::size_t kReadChunk = 4096;
constexpr int kMaxReadsPerPoll = 16;
constexpr int kMaxAcceptsPerPoll = 8;
// Output gathered before a write is attempted outside poll().
constexpr std::size_t kEagerFlush = 512;

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

void make_raw(int fd) {
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) fail("tcgetattr");
  cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  cfsetispeed(&tio, B921600);
  cfsetospeed(&tio, B921600);
  if (tcsetattr(fd, TCSANOW, &tio) != 0) fail("tcsetattr");
}

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

// Writes what it can of `output` to `fd`; false when the fd is broken.
bool write_pending(int fd, std::deque<std::uint8_t>& output, bool socket) {
  std::array<std::uint8_t, kReadChunk> chunk{};
  while (!output.empty()) {
    const std::size_t n = std::min(output.size(), chunk.size());
    std::copy_n(output.begin(), n, chunk.begin());
    const ssize_t written = socket ? ::send(fd, chunk.data(), n, MSG_NOSIGNAL) : ::write(fd, chunk.data(), n);
    if (written < 0) return would_block(errno);
    output.erase(output.begin(), output.begin() + written);
  }
  return true;
}

// Appends a chip byte unless the buffer is at its limit.
void append_bounded(std::deque<std::uint8_t>& output, std::uint8_t byte, std::size_t& dropped) {
  if (output.size() >= HostEndpoint::kOutputLimit) {
    ++dropped;
    return;
  }
  output.push_back(byte);
}

}  // namespace

// --- pseudo-terminal ---------------------------------------------------------

PtyEndpoint::PtyEndpoint(HostLink& link) : link_(link) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (master_ < 0) fail("posix_openpt");
  std::array<char, 128> name{};
  if (grantpt(master_) != 0 || unlockpt(master_) != 0 || ptsname_r(master_, name.data(), name.size()) != 0) {
    const int error = errno;
    ::close(master_);
    errno = error;
    fail("pseudo-terminal set-up");
  }
  slave_path_ = name.data();
  slave_ = ::open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (slave_ < 0) {
    const int error = errno;
    ::close(master_);
    errno = error;
    fail("open pseudo-terminal slave");
  }
  try {
    make_raw(slave_);
    make_raw(master_);
  } catch (...) {
    ::close(slave_);
    ::close(master_);
    throw;
  }
  output_id_ = link_.add_output([this](std::uint8_t byte) { queue_output(byte); });
}

PtyEndpoint::~PtyEndpoint() {
  link_.remove_output(output_id_);
  ::close(slave_);
  ::close(master_);
}

void PtyEndpoint::queue_output(std::uint8_t byte) {
  append_bounded(output_, byte, dropped_);
  if (output_.size() >= kEagerFlush) flush_output();
}

void PtyEndpoint::flush_output() { write_pending(master_, output_, false); }

void PtyEndpoint::poll(Picoseconds now) {
  std::array<std::uint8_t, kReadChunk> chunk{};
  for (int i = 0; i < kMaxReadsPerPoll; ++i) {
    const ssize_t got = ::read(master_, chunk.data(), chunk.size());
    if (got <= 0) break;  // EAGAIN: nothing more; EIO: no terminal open on the other side
    link_.send_at(now, std::span(chunk.data(), static_cast<std::size_t>(got)));
  }
  flush_output();
}

std::vector<pollfd> PtyEndpoint::poll_fds() const {
  const short events = static_cast<short>(POLLIN | (output_.empty() ? 0 : POLLOUT));
  return {pollfd{master_, events, 0}};
}

// --- loopback TCP ------------------------------------------------------------

TcpEndpoint::TcpEndpoint(HostLink& link, std::uint16_t port) : link_(link) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener_ < 0) fail("socket");
  const int on = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 1) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const int error = errno;
    ::close(listener_);
    errno = error;
    fail("listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  output_id_ = link_.add_output([this](std::uint8_t byte) { queue_output(byte); });
}

TcpEndpoint::~TcpEndpoint() {
  link_.remove_output(output_id_);
  if (client_ >= 0) ::close(client_);
  ::close(listener_);
}

std::string TcpEndpoint::where() const { return "127.0.0.1:" + std::to_string(port_); }

void TcpEndpoint::accept_clients() {
  for (int i = 0; i < kMaxAcceptsPerPoll; ++i) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    if (client_ >= 0) {
      ::close(fd);  // one client at a time
      continue;
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    client_ = fd;
  }
}

void TcpEndpoint::read_client(Picoseconds now) {
  std::array<std::uint8_t, kReadChunk> chunk{};
  for (int i = 0; i < kMaxReadsPerPoll && client_ >= 0; ++i) {
    const ssize_t got = ::recv(client_, chunk.data(), chunk.size(), 0);
    if (got > 0) {
      link_.send_at(now, std::span(chunk.data(), static_cast<std::size_t>(got)));
      continue;
    }
    if (got < 0 && would_block(errno)) return;
    drop_client();  // orderly close or a broken connection
  }
}

void TcpEndpoint::queue_output(std::uint8_t byte) {
  if (client_ < 0) {
    ++dropped_;
    return;
  }
  append_bounded(output_, byte, dropped_);
  if (output_.size() >= kEagerFlush) flush_output();
}

void TcpEndpoint::flush_output() {
  if (client_ >= 0 && !write_pending(client_, output_, true)) drop_client();
}

void TcpEndpoint::drop_client() {
  ::close(client_);
  client_ = -1;
  output_.clear();
}

void TcpEndpoint::poll(Picoseconds now) {
  accept_clients();
  if (client_ >= 0) read_client(now);
  flush_output();
}

std::vector<pollfd> TcpEndpoint::poll_fds() const {
  std::vector<pollfd> fds{pollfd{listener_, POLLIN, 0}};
  if (client_ >= 0) fds.push_back({client_, static_cast<short>(POLLIN | (output_.empty() ? 0 : POLLOUT)), 0});
  return fds;
}

}  // namespace emu
