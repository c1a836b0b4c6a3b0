#include "link_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "exchange_scheduler.h"
#include "interruption.h"
#include "link.h"
#include "peer_identity.h"
#include "protocol.h"
#include "request_framer.h"
#include "settings_watch.h"

namespace instrument::serve {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kReadChunk = 4096;
// Bytes of one program not yet taken apart into requests; beyond this (a full
// queue) the server stops reading it, and the socket holds the rest.
constexpr std::size_t kMaxUnframedBytes = 4096;
constexpr Clock::duration kReopenPeriod = 1s;
constexpr std::chrono::milliseconds kReopenConnectTimeout{500};
constexpr std::chrono::milliseconds kLongestPoll{100};  // how soon a stop request is seen
constexpr Clock::duration kRequestWriteTimeout = 1s;
constexpr Clock::duration kNoiseReportPeriod = 10s;
constexpr int kListenBacklog = 16;
constexpr std::string_view kSocketName = "instrumentctl.sock";
// The words the virtual instrument's TCP link uses for a second client; the
// clients know them.
constexpr std::string_view kBusyLine = "busy: another client holds the instrument\n";
constexpr std::string_view kRefusedLine = "refused: this server serves only the user who runs it\n";
constexpr std::size_t kLinkGreetingBytes = 64;

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::string errno_text() { return std::strerror(errno); }

Error link_error(std::string message) { return Error{ErrorKind::LinkFailure, std::move(message)}; }

std::string time_of_day() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  return fmt::format("{:02}:{:02}:{:02}.{:03}", local.tm_hour, local.tm_min, local.tm_sec, ms);
}

// A directory only this user can enter (and not a link to one elsewhere).
Result<void> check_private_directory(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return link_error(fmt::format("{}: {}", path, errno_text()));
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 077) != 0) {
    return link_error(fmt::format("{} is not a directory that only this user can use", path));
  }
  return {};
}

sockaddr_un unix_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// A socket file left behind by a server that ended without removing it is
// replaced; one that a server still listens on, or anything else, is not.
Result<void> clear_stale_socket(const std::string& path, const sockaddr_un& address) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return {};
  if (!S_ISSOCK(info.st_mode)) return link_error(fmt::format("{} exists and is not a socket; it is left alone", path));
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!probe) return link_error(fmt::format("cannot create a socket: {}", errno_text()));
  const bool listening = ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
                         errno == EAGAIN;
  if (listening) {
    return link_error(fmt::format("another server already listens on {}; stop it, or give this one --socket", path));
  }
  if (::unlink(path.c_str()) != 0) return link_error(fmt::format("cannot remove the stale {}: {}", path, errno_text()));
  return {};
}

Result<UniqueFd> listen_unix(const std::string& path) {
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    return Error{ErrorKind::InvalidArgument, fmt::format("the socket path {} is too long for a Unix socket", path)};
  }
  const sockaddr_un address = unix_address(path);
  if (auto cleared = clear_stale_socket(path, address); !cleared) return cleared.error();
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return link_error(fmt::format("cannot create a socket: {}", errno_text()));
  // The socket file is made private as it is created: no moment where another user could connect.
  const mode_t before = ::umask(077);
  const int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int bind_errno = errno;
  ::umask(before);
  if (bound != 0) return link_error(fmt::format("cannot create the socket {}: {}", path, std::strerror(bind_errno)));
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), kListenBacklog) != 0) {
    const std::string why = errno_text();
    ::unlink(path.c_str());
    return link_error(fmt::format("cannot listen on {}: {}", path, why));
  }
  return fd;
}

struct TcpListener {
  UniqueFd fd;
  int port;
};

Result<TcpListener> listen_tcp(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return link_error(fmt::format("cannot create a socket: {}", errno_text()));
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), kListenBacklog) != 0) {
    return link_error(fmt::format("cannot listen on 127.0.0.1 port {}: {}", port, errno_text()));
  }
  socklen_t length = sizeof address;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
  return TcpListener{std::move(fd), ntohs(address.sin_port)};
}

// A short line to a connection about to be closed; it may not take it.
void say_and_close(UniqueFd fd, std::string_view line) {
  (void)::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace

Result<std::string> default_socket_path() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
    return fmt::format("{}/{}", runtime, kSocketName);
  }
  const std::string run_user = fmt::format("/run/user/{}", ::getuid());
  if (check_private_directory(run_user)) return fmt::format("{}/{}", run_user, kSocketName);
  const char* temporary = std::getenv("TMPDIR");
  const std::string base = temporary != nullptr && *temporary != '\0' ? temporary : "/tmp";
  const std::string directory = fmt::format("{}/instrumentctl-{}", base, ::getuid());
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    return link_error(fmt::format("cannot create {}: {}", directory, errno_text()));
  }
  if (auto checked = check_private_directory(directory); !checked) return checked.error();
  return fmt::format("{}/{}", directory, kSocketName);
}

// ---------------------------------------------------------------------------
// The server
// ---------------------------------------------------------------------------
class LinkServer::Impl final : public ExchangeListener {
 public:
  Impl(ServeOptions options, std::ostream& log, Link link)
      : options_(std::move(options)),
        log_(log),
        scheduler_(SchedulerLimits{options_.max_queued_requests, options_.reply_margin}, *this) {
    set_link(std::move(link));
  }

  ~Impl() override {
    clients_.clear();
    if (unix_listener_) {
      // Only our own socket file: another server may have taken the name since.
      struct stat info {};
      if (::lstat(socket_path_.c_str(), &info) == 0 && info.st_ino == socket_inode_) ::unlink(socket_path_.c_str());
    }
  }

  Result<void> listen() {
    if (options_.tcp_port >= 0) {
      auto tcp = listen_tcp(options_.tcp_port);
      if (!tcp) return tcp.error();
      tcp_listener_ = std::move(tcp.value().fd);
      tcp_port_ = tcp.value().port;
    }
    if (options_.socket_path != "none") {
      socket_path_ = options_.socket_path;
      if (socket_path_.empty()) {
        auto path = default_socket_path();
        if (!path) return path.error();
        socket_path_ = path.value();
      }
      if (options_.link == "unix:" + socket_path_) {
        return Error{ErrorKind::InvalidArgument, fmt::format("the link {} is this server's own socket", options_.link)};
      }
      auto fd = listen_unix(socket_path_);
      if (!fd) return fd.error();
      unix_listener_ = std::move(fd).value();
      struct stat info {};
      if (::lstat(socket_path_.c_str(), &info) == 0) socket_inode_ = info.st_ino;
    }
    if (!tcp_listener_ && !unix_listener_) return Error{ErrorKind::InvalidArgument, "neither a TCP port nor a socket to serve on"};
    note("serving the instrument on {} to up to {} programs (each exchange waits its line time, {} ms for the "
         "firmware and {} ms of margin)",
         options_.link, options_.max_clients, std::chrono::duration_cast<std::chrono::milliseconds>(kFirmwareTurn).count(),
         options_.reply_margin.count());
    return {};
  }

  std::vector<std::string> addresses() const {
    std::vector<std::string> found;
    if (unix_listener_) found.push_back("unix:" + socket_path_);
    if (tcp_listener_) found.push_back(fmt::format("tcp://127.0.0.1:{}", tcp_port_));
    return found;
  }

  void run(const std::function<bool()>& should_stop) {
    std::vector<pollfd> waiters;
    std::vector<Target> targets;
    while (!should_stop()) {
      auto now = Clock::now();
      reopen_link_when_due(now);
      drop_stalled(now);
      take_requests();
      send_requests(now);
      reap();
      collect_waiters(waiters, targets);
      ::poll(waiters.data(), waiters.size(), poll_timeout(now));  // EINTR: the stop test decides
      now = Clock::now();
      for (std::size_t i = 0; i < waiters.size(); ++i) {
        if (waiters[i].revents != 0) handle(targets[i], waiters[i].revents, now);
      }
      scheduler_.on_time(now);
      report_noise(now, false);
    }
    report_noise(Clock::now(), true);
    for (const auto& [id, connection] : clients_) note("{} was still connected: {}", connection.name, tally(connection));
  }

  // ExchangeListener --------------------------------------------------------
  void deliver(ClientId client, const RequestFrame&, std::span<const std::uint8_t> reply) override {
    const auto found = clients_.find(client);
    const std::string who = found != clients_.end() ? found->second.name : fmt::format("client {} (gone)", client);
    for (const auto& line : settings_.on_reply(reply, who)) note("{}", line);
    link_greeting_done_ = true;
    if (found == clients_.end()) return;
    Connection& connection = found->second;
    connection.output.insert(connection.output.end(), reply.begin(), reply.end());
    flush(connection, Clock::now());
  }

  void exchange_ended(ClientId client, const RequestFrame&, ExchangeOutcome outcome) override {
    const auto found = clients_.find(client);
    if (found == clients_.end()) return;
    auto& counts = found->second.counts;
    ++counts.exchanges;
    if (outcome == ExchangeOutcome::kUnanswered) ++counts.unanswered;
    if (outcome == ExchangeOutcome::kDamagedReply) ++counts.damaged;
  }

  void dropped(std::size_t bytes, std::optional<ClientId> late_for) override {
    if (!late_for) {
      noise_bytes_ += bytes;
      return;
    }
    const auto found = clients_.find(*late_for);
    note("a reply for {} came after its exchange had ended; it went to nobody",
         found != clients_.end() ? found->second.name : fmt::format("client {}", *late_for));
  }

 private:
  struct Counts {
    std::uint64_t exchanges = 0, unanswered = 0, damaged = 0, lost_while_away = 0;
  };
  struct Connection {
    ClientId id = 0;
    UniqueFd fd;
    std::string name;  // "client 3, python3 (pid 4242)"
    RequestFramer framer;
    std::vector<std::uint8_t> output;
    std::size_t output_sent = 0;
    std::optional<Clock::time_point> blocked_since;  // replies waiting that it does not take
    bool reading_paused = false;
    bool input_closed = false;  // it sends nothing more; it leaves once answered
    std::optional<std::string> closing;  // why it is being dropped
    Counts counts;
    bool has_output() const { return output_sent < output.size(); }
  };
  enum class TargetKind { kLink, kTcpListener, kUnixListener, kClient };
  struct Target {
    TargetKind kind;
    ClientId client = 0;
  };

  template <typename... Args>
  void note(fmt::format_string<Args...> format, Args&&... args) {
    fmt::print(log_, "{} serve: {}\n", time_of_day(), fmt::format(format, std::forward<Args>(args)...));
    log_.flush();
  }

  static std::string tally(const Connection& c) {
    std::string text = fmt::format("{} exchange{}", c.counts.exchanges, c.counts.exchanges == 1 ? "" : "s");
    if (c.counts.unanswered > 0) text += fmt::format(", {} unanswered", c.counts.unanswered);
    if (c.counts.damaged > 0) text += fmt::format(", {} answered damaged", c.counts.damaged);
    if (c.counts.lost_while_away > 0) text += fmt::format(", {} while the instrument was away", c.counts.lost_while_away);
    if (c.framer.discarded_bytes() > 0) text += fmt::format(", {} bytes that were no request", c.framer.discarded_bytes());
    return text;
  }

  void set_link(Link link) {
    for (const auto& warning : link.warnings()) note("warning: {}", warning);
    link_.emplace(std::move(link));
    link_greeting_.clear();
    link_greeting_done_ = false;
  }

  void collect_waiters(std::vector<pollfd>& waiters, std::vector<Target>& targets) {
    waiters.clear();
    targets.clear();
    const auto add = [&](int fd, short events, Target target) {
      waiters.push_back(pollfd{fd, events, 0});
      targets.push_back(target);
    };
    if (link_) add(link_->native_handle(), POLLIN, {TargetKind::kLink});
    if (tcp_listener_) add(tcp_listener_.get(), POLLIN, {TargetKind::kTcpListener});
    if (unix_listener_) add(unix_listener_.get(), POLLIN, {TargetKind::kUnixListener});
    for (auto& [id, connection] : clients_) {
      short events = 0;
      if (!connection.input_closed) {
        const bool room = scheduler_.has_room(id) && connection.framer.buffered() < kMaxUnframedBytes;
        if (room) {
          events |= POLLIN;
        } else {
          connection.reading_paused = true;
        }
      }
      if (connection.has_output()) events |= POLLOUT;
      // Nothing to wait for: left out, or a hang-up would be reported without end.
      if (events != 0) add(connection.fd.get(), events, {TargetKind::kClient, id});
    }
  }

  int poll_timeout(Clock::time_point now) const {
    auto wake = now + kLongestPoll;
    if (const auto due = scheduler_.next_wake()) wake = std::min(wake, *due);
    if (!link_) wake = std::min(wake, next_reopen_);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
    return static_cast<int>(std::clamp<long long>(left, 0, kLongestPoll.count()));
  }

  void handle(const Target& target, short revents, Clock::time_point now) {
    switch (target.kind) {
      case TargetKind::kLink: read_link(now); break;
      case TargetKind::kTcpListener: accept_from(tcp_listener_.get(), false); break;
      case TargetKind::kUnixListener: accept_from(unix_listener_.get(), true); break;
      case TargetKind::kClient: {
        const auto found = clients_.find(target.client);
        if (found == clients_.end()) break;
        Connection& connection = found->second;
        // A hang-up with replies still to send shows as a failed send.
        if ((revents & (POLLOUT | POLLHUP | POLLERR)) != 0 && connection.has_output()) flush(connection, now);
        if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) read_from(connection, now);
        break;
      }
    }
  }

  // Programs -----------------------------------------------------------------
  void accept_from(int listener, bool is_unix) {
    for (;;) {
      UniqueFd fd(::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!fd) return;  // EAGAIN, or a connection that went away again
      if (clients_.size() >= options_.max_clients) {
        note("turned a program away: {} are connected, the most this server takes (--max-clients)", clients_.size());
        say_and_close(std::move(fd), kBusyLine);
        continue;
      }
      const PeerIdentity peer = is_unix ? unix_peer(fd.get()) : tcp_peer(fd.get());
      const bool same_user = peer.uid && (*peer.uid == ::getuid());
      if (!same_user && !(options_.allow_other_users && !is_unix)) {
        note("refused a program of {} over {}: only this user's programs are served{}",
             peer.uid ? fmt::format("user {}", *peer.uid) : std::string("an unknown user"), is_unix ? "the socket" : "TCP",
             is_unix ? "" : " (--allow-other-users serves every user of this machine over TCP)");
        say_and_close(std::move(fd), kRefusedLine);
        continue;
      }
      if (!is_unix) {
        const int one = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // replies go out at once
      }
      const ClientId id = next_client_id_++;
      Connection connection;
      connection.id = id;
      connection.fd = std::move(fd);
      connection.name = fmt::format("client {}", id);
      const std::string who = describe_peer(peer, "");
      if (!who.empty()) connection.name += " (" + who + ")";
      note("{} connected over {}", connection.name, is_unix ? "the socket" : "TCP");
      scheduler_.add_client(id);
      clients_.emplace(id, std::move(connection));
    }
  }

  void read_from(Connection& connection, Clock::time_point now) {
    if (connection.input_closed || connection.closing) return;
    std::array<std::uint8_t, kReadChunk> chunk{};
    const std::size_t room = kMaxUnframedBytes - std::min(kMaxUnframedBytes, connection.framer.buffered());
    if (room == 0) return;
    const ssize_t got = ::recv(connection.fd.get(), chunk.data(), std::min(room, chunk.size()), 0);
    if (got > 0) {
      if (connection.reading_paused) connection.framer.restart_quiet_time(now);
      connection.reading_paused = false;
      connection.framer.feed(std::span(chunk).first(static_cast<std::size_t>(got)), now);
      take_requests(connection);
    } else if (got == 0) {
      connection.input_closed = true;  // answered what it asked, then it goes
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      connection.closing = fmt::format("its connection failed ({})", errno_text());
    }
  }

  void take_requests(Connection& connection) {
    while (scheduler_.has_room(connection.id)) {
      auto request = connection.framer.next();
      if (!request) return;
      if (!link_) {
        ++connection.counts.lost_while_away;  // silence, as from an instrument that is not there
        continue;
      }
      scheduler_.enqueue(connection.id, std::move(*request));
    }
  }

  void take_requests() {
    for (auto& [id, connection] : clients_) take_requests(connection);
  }

  void flush(Connection& connection, Clock::time_point now) {
    while (connection.has_output()) {
      const ssize_t sent = ::send(connection.fd.get(), connection.output.data() + connection.output_sent,
                                  connection.output.size() - connection.output_sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) {
        connection.output_sent += static_cast<std::size_t>(sent);
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (!connection.closing) connection.closing = connection.input_closed ? "it left" : "its connection broke";
      connection.output.clear();
      connection.output_sent = 0;
      break;
    }
    if (connection.has_output()) {
      // Its turns pass until it takes what it has been sent.
      scheduler_.set_ready(connection.id, false);
      if (!connection.blocked_since) connection.blocked_since = now;
      return;
    }
    connection.output.clear();
    connection.output_sent = 0;
    connection.blocked_since.reset();
    scheduler_.set_ready(connection.id, true);
  }

  void drop_stalled(Clock::time_point now) {
    for (auto& [id, connection] : clients_) {
      if (connection.blocked_since && now - *connection.blocked_since > options_.stalled_output_limit &&
          !connection.closing) {
        connection.closing = fmt::format("it took no reply for {} ms (it stopped reading)",
                                         options_.stalled_output_limit.count());
      }
    }
  }

  // Connections that are done: dropped, or closed by the program once it had
  // everything it asked for. An exchange of theirs still under way runs on.
  void reap() {
    for (auto it = clients_.begin(); it != clients_.end();) {
      Connection& c = it->second;
      const bool finished = c.input_closed && !scheduler_.has_work(c.id) && !c.has_output();
      if (!c.closing && !finished) {
        ++it;
        continue;
      }
      if (c.closing && *c.closing != "it left") {
        note("dropped {}: {}; {}", c.name, *c.closing, tally(c));
      } else {
        note("{} left after {}", c.name, tally(c));
      }
      scheduler_.remove_client(c.id);
      it = clients_.erase(it);
    }
  }

  // The instrument's link --------------------------------------------------
  void read_link(Clock::time_point now) {
    std::array<std::uint8_t, 8192> chunk{};
    // Bounded: a line that never pauses cannot keep the programs waiting.
    for (int round = 0; round < 16 && link_; ++round) {
      auto got = link_->read_some(chunk, now);
      if (!got) {
        if (got.error().kind != ErrorKind::Interrupted) lose_link(got.error().message, now);
        return;
      }
      if (got.value() == 0) return;
      const auto bytes = std::span(chunk).first(got.value());
      if (!link_greeting_done_ && link_greeting_.size() < kLinkGreetingBytes) {
        link_greeting_.append(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                                 bytes.size(), kLinkGreetingBytes - link_greeting_.size())));
      }
      scheduler_.on_line_bytes(bytes, now);
      if (got.value() < chunk.size()) return;
    }
  }

  void send_requests(Clock::time_point now) {
    while (link_) {
      auto outgoing = scheduler_.next_request(now);
      if (!outgoing) return;
      auto written = link_->write_all(outgoing->bytes, now + kRequestWriteTimeout);
      if (!written) {
        if (written.error().kind != ErrorKind::Interrupted) lose_link(written.error().message, now);
        return;
      }
    }
  }

  void lose_link(const std::string& why, Clock::time_point now) {
    std::string said;
    if (!link_greeting_done_ && link_greeting_.starts_with("busy:")) {
      said = fmt::format(" (it said \"{}\")", escape_unprintable(link_greeting_.substr(0, link_greeting_.find('\n'))));
    }
    note("lost the instrument's link: {}{}; opening it again every second, requests meanwhile get no reply", why, said);
    scheduler_.link_lost();
    link_.reset();
    next_reopen_ = now + kReopenPeriod;
    reopen_failure_noted_ = false;
  }

  void reopen_link_when_due(Clock::time_point now) {
    if (link_ || now < next_reopen_) return;
    auto opened = Link::open(options_.link, kReopenConnectTimeout);
    if (!opened) {
      if (!reopen_failure_noted_) note("cannot open the instrument's link yet: {}", opened.error().message);
      reopen_failure_noted_ = true;
      next_reopen_ = Clock::now() + kReopenPeriod;
      return;
    }
    set_link(std::move(opened).value());
    note("the instrument's link {} is open again", options_.link);
  }

  void report_noise(Clock::time_point now, bool final) {
    if (noise_bytes_ == 0 || (!final && now - last_noise_report_ < kNoiseReportPeriod)) return;
    note("{} bytes on the instrument's line answered no request (noise, or replies to requests given up on)",
         noise_bytes_);
    noise_bytes_ = 0;
    last_noise_report_ = now;
  }

  friend class LinkServer;

  ServeOptions options_;
  std::ostream& log_;
  ExchangeScheduler scheduler_;
  SettingsWatch settings_;
  std::optional<Link> link_;
  std::string link_greeting_;  // the first bytes of a fresh link, to tell a refusal
  bool link_greeting_done_ = false;
  Clock::time_point next_reopen_{};
  bool reopen_failure_noted_ = false;
  UniqueFd tcp_listener_;
  int tcp_port_ = 0;
  UniqueFd unix_listener_;
  std::string socket_path_;
  ino_t socket_inode_ = 0;
  std::map<ClientId, Connection> clients_;
  ClientId next_client_id_ = 1;
  std::uint64_t noise_bytes_ = 0;
  Clock::time_point last_noise_report_{};
};

LinkServer::LinkServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LinkServer::~LinkServer() = default;

Result<std::unique_ptr<LinkServer>> LinkServer::start(const ServeOptions& options, std::ostream& log) {
  auto link = Link::open(options.link);
  if (!link) return link.error();
  auto impl = std::make_unique<Impl>(options, log, std::move(link).value());
  if (auto listening = impl->listen(); !listening) return listening.error();
  return std::unique_ptr<LinkServer>(new LinkServer(std::move(impl)));
}

std::vector<std::string> LinkServer::addresses() const { return impl_->addresses(); }

void LinkServer::run(const std::function<bool()>& should_stop) { impl_->run(should_stop); }

Result<void> run_server_until_signal(const ServeOptions& options, std::ostream& out, std::ostream& err) {
  auto server = LinkServer::start(options, err);
  if (!server) return server.error();
  for (const auto& address : server.value()->addresses()) fmt::print(out, "link server: {}\n", address);
  out.flush();
  server.value()->run([] { return interruption_signal() != 0; });
  return {};
}

}  // namespace instrument::serve
