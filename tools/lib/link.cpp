#include "link.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace instrument {
namespace {

constexpr std::string_view TCP_PREFIX = "tcp://";

Error link_error(std::string message) { return Error{ErrorKind::LinkFailure, std::move(message)}; }

std::string errno_text() { return std::strerror(errno); }

int poll_timeout_ms(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// Raw 8N1 at the instrument's rate: no echo, no line editing, no translation,
// no flow control; reads return whatever has arrived.
Result<int> open_serial(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return link_error(fmt::format("cannot open {}: {}", path, errno_text()));
  auto fail = [&](std::string message) {
    ::close(fd);
    return link_error(std::move(message));
  };
  // Two programs on one port would take each other's replies.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(fmt::format("{} is in use by another program", path));
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return fail(fmt::format("{} is not a serial port: {}", path, errno_text()));
  ::cfmakeraw(&tio);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CRTSCTS | CSIZE);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (::cfsetispeed(&tio, B921600) != 0 || ::cfsetospeed(&tio, B921600) != 0 || ::tcsetattr(fd, TCSANOW, &tio) != 0) {
    return fail(fmt::format("cannot set {} to 921600 8N1 raw: {}", path, errno_text()));
  }
  ::tcflush(fd, TCIOFLUSH);
  return fd;
}

struct HostPort {
  std::string host;
  std::string port;
};

// "host:port" or "[v6-address]:port".
std::optional<HostPort> split_host_port(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host.empty() || port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  return HostPort{std::string(host), std::string(port)};
}

Result<int> connect_with_timeout(const addrinfo& address, Clock::time_point deadline) {
  const int fd = ::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.ai_protocol);
  if (fd < 0) return link_error(fmt::format("cannot create a socket: {}", errno_text()));
  if (::connect(fd, address.ai_addr, address.ai_addrlen) != 0 && errno != EINPROGRESS) {
    const std::string why = errno_text();
    ::close(fd);
    return link_error(why);
  }
  pollfd waiter{fd, POLLOUT, 0};
  const int ready = ::poll(&waiter, 1, poll_timeout_ms(deadline));
  int socket_error = 0;
  socklen_t length = sizeof socket_error;
  if (ready <= 0) {
    ::close(fd);
    return link_error("connection timed out");
  }
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &socket_error, &length);
  if (socket_error != 0) {
    ::close(fd);
    return link_error(std::strerror(socket_error));
  }
  // Requests are a few bytes each and wait for their reply: send them at once.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

Result<int> open_tcp(std::string_view where, std::chrono::milliseconds timeout) {
  const auto parts = split_host_port(where.substr(TCP_PREFIX.size()));
  if (!parts) return Error{ErrorKind::InvalidArgument, fmt::format("'{}' is not tcp://host:port", where)};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(parts->host.c_str(), parts->port.c_str(), &hints, &found); rc != 0) {
    return link_error(fmt::format("cannot resolve {}: {}", parts->host, ::gai_strerror(rc)));
  }
  const auto deadline = Clock::now() + timeout;
  std::string last_reason = "no address";
  Result<int> connected = link_error(last_reason);
  for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
    connected = connect_with_timeout(*address, deadline);
    if (connected) break;
    last_reason = connected.error().message;
  }
  ::freeaddrinfo(found);
  if (!connected) return link_error(fmt::format("cannot connect to {}: {}", where, last_reason));
  return connected;
}

}  // namespace

Result<Link> Link::open(std::string_view where, std::chrono::milliseconds connect_timeout) {
  if (where.empty()) return Error{ErrorKind::InvalidArgument, "no link given (a serial device or tcp://host:port)"};
  const bool tcp = where.starts_with(TCP_PREFIX);
  auto fd = tcp ? open_tcp(where, connect_timeout) : open_serial(std::string(where));
  if (!fd) return fd.error();
  return Link(fd.value(), tcp, std::string(where));
}

Link::Link(int fd, bool is_socket, std::string description)
    : fd_(fd), is_socket_(is_socket), description_(std::move(description)) {}

Link::Link(Link&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), is_socket_(other.is_socket_), description_(std::move(other.description_)) {}

Link& Link::operator=(Link&& other) noexcept {
  if (this != &other) {
    close_fd();
    fd_ = std::exchange(other.fd_, -1);
    is_socket_ = other.is_socket_;
    description_ = std::move(other.description_);
  }
  return *this;
}

Link::~Link() { close_fd(); }

void Link::close_fd() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<void> Link::write_all(std::span<const std::uint8_t> bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    // A closed connection must come back as an error, not as SIGPIPE.
    const ssize_t sent = is_socket_ ? ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL)
                                    : ::write(fd_, bytes.data(), bytes.size());
    if (sent > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return link_error(fmt::format("writing to {} failed: {}", description_, errno_text()));
    }
    pollfd waiter{fd_, POLLOUT, 0};
    const int ready = ::poll(&waiter, 1, poll_timeout_ms(deadline));
    if (ready == 0) return link_error(fmt::format("{} does not take bytes (output blocked)", description_));
    if (ready < 0 && errno != EINTR) return link_error(fmt::format("waiting on {} failed: {}", description_, errno_text()));
  }
  return {};
}

Result<std::size_t> Link::read_some(std::span<std::uint8_t> buffer, Clock::time_point deadline) {
  for (;;) {
    const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
    if (got > 0) return static_cast<std::size_t>(got);
    if (got == 0 && is_socket_) return link_error(fmt::format("{} closed the connection", description_));
    if (got < 0 && errno == EINTR) continue;
    // A pseudo-terminal whose other side has gone away reads EIO.
    if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return link_error(fmt::format("reading from {} failed: {}", description_, errno_text()));
    }
    const int timeout = poll_timeout_ms(deadline);
    if (timeout == 0) return std::size_t{0};
    pollfd waiter{fd_, POLLIN, 0};
    const int ready = ::poll(&waiter, 1, timeout);
    if (ready < 0 && errno != EINTR) return link_error(fmt::format("waiting on {} failed: {}", description_, errno_text()));
    if (ready == 0) return std::size_t{0};
    if ((waiter.revents & (POLLERR | POLLNVAL)) != 0) return link_error(fmt::format("{} reports an error", description_));
    if ((waiter.revents & POLLHUP) != 0 && (waiter.revents & POLLIN) == 0) {
      return link_error(fmt::format("{} has hung up", description_));
    }
  }
}

void Link::discard_input() {
  std::array<std::uint8_t, 4096> sink{};
  // Bounded: a peer that streams without pause cannot keep us here.
  for (int round = 0; round < 64; ++round) {
    const ssize_t got = ::read(fd_, sink.data(), sink.size());
    if (got <= 0) break;
  }
}

}  // namespace instrument
