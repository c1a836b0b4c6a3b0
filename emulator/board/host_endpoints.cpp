#include "host_endpoints.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace emu {

namespace {

// Upper bounds on the work of one poll() call.
constexpr std::size_t kWriteChunk = 4096;
constexpr int kMaxAcceptsPerPoll = 8;
// Output gathered before a write is attempted outside poll().
constexpr std::size_t kEagerFlush = 512;
// Refused TCP clients kept at once, and for how long, to read the busy line.
constexpr std::size_t kMaxRefused = 8;
constexpr auto kRefusedLinger = std::chrono::seconds(1);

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
  std::array<std::uint8_t, kWriteChunk> chunk{};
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


// The peer has sent its FIN (half-closed or gone), even while its last bytes
// still wait unread; and how many do.
bool peer_ended_input(int fd, std::size_t& unread) {
  pollfd p{fd, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0 || !(p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return false;
  int available = 0;
  unread = ::ioctl(fd, FIONREAD, &available) == 0 && available > 0 ? static_cast<std::size_t>(available) : 0;
  return true;
}

std::size_t unread_input(int fd) {
  int available = 0;
  return ::ioctl(fd, FIONREAD, &available) == 0 && available > 0 ? static_cast<std::size_t>(available) : 0;
}
}  // namespace

// --- shared by the endpoints --------------------------------------------------

std::size_t HostEndpoint::input_room() const {
  const std::size_t pending = link_.pending();
  return pending >= kInputWindow ? 0 : kInputWindow - pending;
}

void HostEndpoint::send_to_chip(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  if (shared_ != nullptr) shared_->claim(this);
  link_.send(bytes);
}

// --- pseudo-terminal ---------------------------------------------------------

PtyEndpoint::PtyEndpoint(HostLink& link, LinkOwnership* shared, std::string symlink_path)
    : HostEndpoint(link, shared), symlink_path_(std::move(symlink_path)) {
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
    make_symlink();
  } catch (...) {
    ::close(slave_);
    ::close(master_);
    throw;
  }
  output_id_ = link_.add_output([this](std::uint8_t byte) { queue_output(byte); });
}

PtyEndpoint::~PtyEndpoint() {
  link_.remove_output(output_id_);
  if (!symlink_path_.empty()) {
    // Only our own link: another instrument may have taken the name since.
    std::error_code error;
    if (std::filesystem::read_symlink(symlink_path_, error) == slave_path_) std::filesystem::remove(symlink_path_, error);
  }
  ::close(slave_);
  ::close(master_);
}

void PtyEndpoint::make_symlink() {
  if (symlink_path_.empty()) return;
  namespace fs = std::filesystem;
  std::error_code error;
  const auto status = fs::symlink_status(symlink_path_, error);
  if (fs::exists(status) && !fs::is_symlink(status)) {
    errno = EEXIST;
    fail(("--pty-link " + symlink_path_ + " exists and is not a symbolic link").c_str());
  }
  // A new link beside it, renamed over the old one: the name never dangles.
  const std::string temporary = symlink_path_ + ".new-" + std::to_string(::getpid());
  ::unlink(temporary.c_str());
  if (::symlink(slave_path_.c_str(), temporary.c_str()) != 0) fail(("symlink " + temporary).c_str());
  if (::rename(temporary.c_str(), symlink_path_.c_str()) != 0) {
    const int saved = errno;
    ::unlink(temporary.c_str());
    errno = saved;
    fail(("rename to " + symlink_path_).c_str());
  }
}

void PtyEndpoint::queue_output(std::uint8_t byte) {
  if (!receives_chip_bytes()) {
    ++dropped_;
    return;
  }
  append_bounded(output_, byte, dropped_);
  if (output_.size() >= kEagerFlush) flush_output();
}

void PtyEndpoint::flush_output() { write_pending(master_, output_, false); }

void PtyEndpoint::poll(Picoseconds) {
  std::array<std::uint8_t, kInputWindow> chunk{};
  if (const std::size_t room = input_room(); room > 0) {
    // EAGAIN: nothing more; EIO: no terminal open on the other side.
    const ssize_t got = ::read(master_, chunk.data(), room);
    if (got > 0) send_to_chip(std::span(chunk.data(), static_cast<std::size_t>(got)));
  }
  flush_output();
}

std::vector<pollfd> PtyEndpoint::poll_fds() const {
  const short events = static_cast<short>((input_room() > 0 ? POLLIN : 0) | (output_.empty() ? 0 : POLLOUT));
  return {pollfd{master_, events, 0}};
}

// --- loopback TCP ------------------------------------------------------------

TcpEndpoint::TcpEndpoint(HostLink& link, std::uint16_t port, LinkOwnership* shared) : HostEndpoint(link, shared) {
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
      ::listen(listener_, 4) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const int error = errno;
    ::close(listener_);
    errno = error;
    fail(("listen on 127.0.0.1:" + std::to_string(port)).c_str());
  }
  port_ = ntohs(address.sin_port);
  output_id_ = link_.add_output([this](std::uint8_t byte) { queue_output(byte); });
}

TcpEndpoint::~TcpEndpoint() {
  link_.remove_output(output_id_);
  if (client_ >= 0) ::close(client_);
  for (const Refused& r : refused_) ::close(r.fd);
  ::close(listener_);
}

std::string TcpEndpoint::where() const { return "127.0.0.1:" + std::to_string(port_); }

void TcpEndpoint::accept_clients(Picoseconds now) {
  for (int i = 0; i < kMaxAcceptsPerPoll; ++i) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    // A client that has ended its input gives way to a new one, and so does one that
    // floods: a host that waits for its replies never has kFloodInputLimit bytes in
    // flight, while a flooder that was killed goes on sending from its kernel's
    // queue for as long as the line takes to carry it (a minute for a few MB).
    std::size_t unread = 0;
    if (client_ >= 0 && (client_input_ended_ || peer_ended_input(client_, unread) ||
                         unread_input(client_) > kFloodInputLimit)) {
      drop_client();
    }
    if (client_ >= 0) {
      refuse(fd);
      continue;
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    client_ = fd;
    client_input_ended_ = false;
    last_activity_ = now;
  }
}

void TcpEndpoint::refuse(int fd) {
  // A fresh socket's buffer always takes the one short line.
  (void)::send(fd, kBusyLine.data(), kBusyLine.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  if (refused_.size() >= kMaxRefused) {
    ::close(fd);
    return;
  }
  refused_.push_back({fd, std::chrono::steady_clock::now() + kRefusedLinger});
}

// Closing a socket with unread input resets it, and a reset can overtake the
// busy line: read what a refused client sends until it closes or its time is up.
void TcpEndpoint::serve_refused() {
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(refused_, [now](const Refused& r) {
    std::array<std::uint8_t, 256> discard{};
    ssize_t got = 0;
    while ((got = ::recv(r.fd, discard.data(), discard.size(), 0)) > 0) {
    }
    const bool gone = got == 0 || (got < 0 && !would_block(errno)) || now >= r.until;
    if (gone) ::close(r.fd);
    return gone;
  });
}

void TcpEndpoint::read_client(Picoseconds now) {
  std::size_t unread = 0;
  if (!client_input_ended_ && peer_ended_input(client_, unread)) {
    if (unread > kHalfCloseInputLimit) {
      drop_client();  // gone in the middle of a flood: none of it is for the line
      return;
    }
    client_input_ended_ = true;
    last_activity_ = now;
  }
  std::array<std::uint8_t, kInputWindow> chunk{};
  const std::size_t room = input_room();
  if (room == 0) return;
  const ssize_t got = ::recv(client_, chunk.data(), room, 0);
  if (got > 0) {
    send_to_chip(std::span(chunk.data(), static_cast<std::size_t>(got)));
    last_activity_ = now;
  } else if (got == 0) {
    client_input_ended_ = true;
  } else if (!would_block(errno)) {
    drop_client();
  }
}

void TcpEndpoint::end_half_closed_client(Picoseconds now) {
  if (bytes_queued_ != bytes_seen_) {
    bytes_seen_ = bytes_queued_;
    last_activity_ = now;
  }
  if (!link_.idle()) last_activity_ = now;
  if (client_input_ended_ && output_.empty() && now - last_activity_ >= kHalfCloseLinger) drop_client();
}

void TcpEndpoint::queue_output(std::uint8_t byte) {
  if (client_ < 0 || !receives_chip_bytes()) {
    ++dropped_;
    return;
  }
  ++bytes_queued_;
  append_bounded(output_, byte, dropped_);
  if (output_.size() >= kEagerFlush) flush_output();
}

void TcpEndpoint::flush_output() {
  if (client_ >= 0 && !write_pending(client_, output_, true)) drop_client();
}

void TcpEndpoint::drop_client() {
  ::close(client_);
  client_ = -1;
  client_input_ended_ = false;
  output_.clear();
  // What the client queued is not for the next one.
  if (shared_ == nullptr || shared_->owned_by(this)) link_.discard_pending();
  release_link();
}

void TcpEndpoint::poll(Picoseconds now) {
  accept_clients(now);
  serve_refused();
  if (client_ >= 0) read_client(now);
  flush_output();
  if (client_ >= 0) end_half_closed_client(now);
}

std::vector<pollfd> TcpEndpoint::poll_fds() const {
  std::vector<pollfd> fds{pollfd{listener_, POLLIN, 0}};
  if (client_ >= 0) {
    const bool wants_input = !client_input_ended_ && input_room() > 0;
    fds.push_back({client_, static_cast<short>((wants_input ? POLLIN : 0) | (output_.empty() ? 0 : POLLOUT)), 0});
  }
  for (const Refused& r : refused_) fds.push_back({r.fd, POLLIN, 0});
  return fds;
}

}  // namespace emu
