#include "link.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <optional>
#include <regex>
#include <utility>

#include <fmt/format.h>

#include "interruption.h"

namespace instrument {
namespace {

constexpr std::string_view TCP_PREFIX = "tcp://";
constexpr std::string_view kUnixPrefix = "unix:";

Error link_error(std::string message) { return Error{ErrorKind::LinkFailure, std::move(message)}; }

std::string errno_text() { return std::strerror(errno); }

int poll_timeout_ms(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

struct SerialPort {
  int fd;
  termios saved;  // the settings it had before we opened it
};

// Raw 8N1 at the instrument's rate: no echo, no line editing, no translation,
// no flow control; reads return whatever has arrived.
Result<SerialPort> open_serial(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return link_error(fmt::format("cannot open {}: {}", path, errno_text()));
  auto fail = [&](std::string message) {
    ::close(fd);
    return link_error(std::move(message));
  };
  // Two programs on one port would take each other's replies.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return fail(fmt::format("cannot lock {}: {}", path, errno_text()));
    return fail(fmt::format("{} is in use by another program (it holds the port's lock)", path));
  }
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return fail(fmt::format("{} is not a serial port: {}", path, errno_text()));
  remember_terminal_settings(fd, saved);
  termios tio = saved;
  ::cfmakeraw(&tio);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CRTSCTS | CSIZE);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (::cfsetispeed(&tio, B921600) != 0 || ::cfsetospeed(&tio, B921600) != 0 || ::tcsetattr(fd, TCSANOW, &tio) != 0) {
    const std::string why = errno_text();
    ::tcsetattr(fd, TCSANOW, &saved);
    forget_terminal_settings(fd);
    return fail(fmt::format("cannot set {} to 921600 8N1 raw: {}", path, why));
  }
  ::tcflush(fd, TCIOFLUSH);
  return SerialPort{fd, saved};
}

struct TerminalUser {
  int process_group;
  std::string program;
};

// A process whose controlling terminal is `device` and whose terminal has a
// foreground process group other than ours: someone types in that terminal.
// Linux answers tcgetpgrp only for one's own controlling terminal, so this
// reads what ps reads, /proc/PID/stat (fields tty_nr and tpgid).
std::optional<TerminalUser> foreground_user(int fd) {
  struct stat device {};
  if (::fstat(fd, &device) != 0 || !S_ISCHR(device.st_mode)) return std::nullopt;
  const pid_t ours = ::getpgrp();
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat_file(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat_file, line)) continue;
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::istringstream fields(line.substr(close + 1));
    char state = 0;
    long parent = 0, group = 0, session = 0, tty = 0, foreground = 0;
    if (!(fields >> state >> parent >> group >> session >> tty >> foreground)) continue;
    const unsigned tty_major = static_cast<unsigned>(tty >> 8) & 0xfffu;
    const unsigned tty_minor = (static_cast<unsigned>(tty) & 0xffu) | ((static_cast<unsigned>(tty) >> 12) & 0xfff00u);
    if (tty == 0 || tty_major != major(device.st_rdev) || tty_minor != minor(device.st_rdev)) continue;
    if (foreground <= 0 || foreground == ours) continue;
    return TerminalUser{static_cast<int>(foreground), line.substr(open + 1, close - open - 1)};
  }
  return std::nullopt;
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

// A local stream socket, such as the one `instrumentctl serve` listens on.
Result<int> open_unix(std::string_view where, std::chrono::milliseconds timeout) {
  const std::string path(where.substr(kUnixPrefix.size()));
  sockaddr_un address{};
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    return Error{ErrorKind::InvalidArgument, fmt::format("'{}' is not unix:PATH with a socket path", where)};
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return link_error(fmt::format("cannot create a socket: {}", errno_text()));
  // A blocking connect, bounded by the send timeout: a Unix socket's connect
  // waits only while the listener's queue is full.
  const timeval limit{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const bool nobody = errno == ENOENT || errno == ECONNREFUSED;
    const std::string why = errno == EAGAIN ? "connection timed out"
                                            : errno_text() + (nobody ? " (is instrumentctl serve running?)" : "");
    ::close(fd);
    return link_error(fmt::format("cannot connect to {}: {}", where, why));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

}  // namespace

namespace {

// "127.0.0.1:5025" or "localhost:5025" is no device: a TCP address without its tcp://.
Error with_tcp_suggestion(std::string_view where, Error error) {
  static const std::regex host_and_port(R"(^[A-Za-z0-9.\-]+:[0-9]{1,5}$)");
  const std::string text(where);
  if (!std::filesystem::exists(text) && std::regex_match(text, host_and_port)) {
    error.message += fmt::format("; for the instrument's TCP link write tcp://{}", text);
  }
  return error;
}

}  // namespace

Result<Link> Link::open(std::string_view where, std::chrono::milliseconds connect_timeout) {
  if (where.empty()) {
    return Error{ErrorKind::InvalidArgument, "no link given (a serial device, tcp://host:port or unix:PATH)"};
  }
  if (where.starts_with(TCP_PREFIX) || where.starts_with(kUnixPrefix)) {
    auto fd = where.starts_with(TCP_PREFIX) ? open_tcp(where, connect_timeout) : open_unix(where, connect_timeout);
    if (!fd) return fd.error();
    return Link(fd.value(), true, std::string(where));
  }
  auto port = open_serial(std::string(where));
  if (!port) return with_tcp_suggestion(where, port.error());
  Link link(port.value().fd, false, std::string(where));
  link.saved_settings_ = port.value().saved;
  if (const auto user = foreground_user(link.fd_)) {
    link.warnings_.push_back(fmt::format(
        "{} is the terminal of a running program ({}, process group {}), probably not the instrument; its settings "
        "are restored when this program ends",
        where, user->program, user->process_group));
  }
  return link;
}

Link::Link(int fd, bool is_socket, std::string description)
    : fd_(fd), is_socket_(is_socket), description_(std::move(description)) {}

Link::Link(Link&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      is_socket_(other.is_socket_),
      description_(std::move(other.description_)),
      saved_settings_(std::exchange(other.saved_settings_, std::nullopt)),
      warnings_(std::move(other.warnings_)) {}

Link& Link::operator=(Link&& other) noexcept {
  if (this != &other) {
    close_fd();
    fd_ = std::exchange(other.fd_, -1);
    is_socket_ = other.is_socket_;
    description_ = std::move(other.description_);
    saved_settings_ = std::exchange(other.saved_settings_, std::nullopt);
    warnings_ = std::move(other.warnings_);
  }
  return *this;
}

Link::~Link() { close_fd(); }

void Link::close_fd() {
  if (fd_ < 0) return;
  if (saved_settings_) {
    // Whatever the device is (the instrument, or a terminal named by mistake),
    // it is left as we found it.
    ::tcsetattr(fd_, TCSANOW, &*saved_settings_);
    forget_terminal_settings(fd_);
    saved_settings_.reset();
  }
  ::close(fd_);
  fd_ = -1;
}

Error Link::interrupted() const { return Error{ErrorKind::Interrupted, interruption_text()}; }

Result<void> Link::write_all(std::span<const std::uint8_t> bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    // A closed connection must come back as an error, not as SIGPIPE.
    const ssize_t sent = is_socket_ ? ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL)
                                    : ::write(fd_, bytes.data(), bytes.size());
    if (sent > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(sent));
      continue;
    }
    if (stop_requested()) return interrupted();
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return link_error(fmt::format("writing to {} failed: {}", description_, errno_text()));
    }
    pollfd waiter{fd_, POLLOUT, 0};
    const int ready = ::poll(&waiter, 1, poll_timeout_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;  // the interruption check above decides
    if (ready == 0) return link_error(fmt::format("{} does not take bytes (output blocked)", description_));
    if (ready < 0 && errno != EINTR) return link_error(fmt::format("waiting on {} failed: {}", description_, errno_text()));
  }
  return {};
}

Result<std::size_t> Link::read_some(std::span<std::uint8_t> buffer, Clock::time_point deadline) {
  for (;;) {
    if (stop_requested()) return interrupted();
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
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return link_error(fmt::format("waiting on {} failed: {}", description_, errno_text()));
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
