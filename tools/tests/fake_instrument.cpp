/*
 * Plays the device end of the protocol on one background thread. The constructor opens a
 * pseudo-terminal or a loopback socket and then starts serve(), which accepts a client, pushes out
 * stream bytes and passes what it reads to handle_bytes(). That cuts complete frames out of
 * pending_, decodes and records them, and sends the responder's Reply back through send(). Test
 * threads share the request list, the responder and the stream pointer with it under mutex_, and
 * steer the loop through atomic flags.
 */
#include "fake_instrument.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <stdexcept>

#include "VORN_Method.h"

namespace instrument::testing {
namespace {

// Most significant byte first: 20 becomes 00 00 00 14.
std::vector<std::uint8_t> be32(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
          static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

// Without raw mode the terminal layer would echo, translate or hold back bytes of binary frames. A
// descriptor whose settings can't be read is left as it is.
void make_raw(int fd) {
  termios tio{};
  if (::tcgetattr(fd, &tio) == 0) {
    ::cfmakeraw(&tio);
    ::tcsetattr(fd, TCSANOW, &tio);
  }
}

}  // namespace

std::vector<std::uint8_t> pack(std::uint8_t command, const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> frame(payload.size() + VORN_FRAME_OVERHEAD);
  VORN_Protocol_Pack(command, static_cast<std::uint16_t>(payload.size()), payload.data(), frame.data());
  return frame;
}

std::vector<HostilePeer> hostile_peers() {
  constexpr std::size_t kLineRate = 92160;  // bytes per second at 921600 baud, ten bits a byte
  // 2048 header pairs make a chunk of 4096 bytes with no complete frame in it.
  std::vector<std::uint8_t> headers;
  for (int i = 0; i < 2048; ++i) headers.insert(headers.end(), {VORN_HEADER_0, VORN_HEADER_1});
  const auto data_frame = pack(CMD_REQUEST_FRAME, std::vector<std::uint8_t>(FRAME_PAYLOAD_BYTES, 0x21));
  const auto identity = pack(CMD_GET_IDENTITY, {'Q', 'Z', '7', '-', '1', '6', '9', '9'});
  using Transport = FakeInstrument::Transport;
  return {
      {"endless headers", Transport::Pty, headers, 0},
      {"endless frames of another command", Transport::Tcp, data_frame, 0},
      {"a byte every 100 ms", Transport::Tcp, identity, 10},
      {"headers at the line rate", Transport::Pty, headers, kLineRate},
      {"headers as fast as the socket takes them", Transport::Tcp, headers, 0},
  };
}

// An empty Reply means silence, since send() then has nothing to write. Requests that come through
// handle_bytes() carry at least one payload byte, which the cases reading p[0] or echoing one byte
// rely on.
Reply FakeModel::respond(const Request& request) {
  const auto& p = request.payload;
  // Copies the first n payload bytes into a reply of the same command, so the payload must hold at
  // least n; cases that need more than one byte check the size first.
  auto echo = [&](std::size_t n) { return Reply{pack(request.command, {p.begin(), p.begin() + static_cast<long>(n)})}; };
  switch (request.command) {
    case CMD_GET_IDENTITY: return Reply{pack(request.command, {identity.begin(), identity.end()})};
    case CMD_SET_INTEGRATION_TIME:
      if (p.size() < 4) return {};
      time_ms = read_be32(std::span(p).first<4>());
      // A time the adjustment makes no steps at ends it at its next step.
      if (adjustment_left_ != 0 && (time_ms < 11 || time_ms > 99)) adjustment_left_ = 0;
      return echo(4);
    case CMD_START_EXPOSURE_ADJUST: adjustment_left_ = adjustment_requests; return echo(1);
    case CMD_GET_INTEGRATION_TIME: return Reply{pack(request.command, be32(time_ms))};
    // Sends the float's bit pattern rather than a rounded number: 23.5 goes out as 41 BC 00 00.
    case CMD_GET_TEMPERATURE: return Reply{pack(request.command, be32(std::bit_cast<std::uint32_t>(temperature_c)))};
    case CMD_SHUTTER_OPEN:
    case CMD_SHUTTER_CLOSE:
      if (p[0] == 1 || p[0] == 2) shutter_open[p[0]] = request.command == CMD_SHUTTER_OPEN;
      return echo(1);
    case CMD_SET_DATA_TYPE:
      if (p.size() < 5) return {};
      data_type = p[0];
      block_length = p[4];
      return echo(5);
    // The stored type keeps its top bit, but the reply leaves it out: 0x81 is reported as 0x01.
    case CMD_GET_DATA_TYPE: return Reply{pack(request.command, {static_cast<std::uint8_t>(data_type & 0x7F)})};
    case CMD_REQUEST_FRAME: {
      if (adjustment_left_ != 0) {
        // With a count of 3, three requests go unanswered, the third of them sets the adjusted
        // time, and the fourth gets a frame. A negative count is never decremented, so the silence
        // lasts until a new start request or a set time outside 11 to 99.
        if (adjustment_left_ > 0 && --adjustment_left_ == 0) time_ms = adjusted_time_ms;
        return {};
      }
      return Reply{pack(request.command, next_frame_payload())};
    }
    case CMD_REQUEST_FRAME_WITH_STATE: {
      // Silent during an adjustment too, but without counting it down; only plain frame requests
      // do that.
      if (!has_extension || adjustment_left_ != 0) return {};
      // Must be worked out before next_frame_payload() advances frames_sent, or the state would
      // describe the following frame. With repeat_each 2, frames_sent 0 and 1 give sequence 1, and
      // 2 and 3 give sequence 2.
      const auto sequence = static_cast<std::uint32_t>(frames_sent / std::max(repeat_each, 1) + 1);
      auto payload = state_block(sequence);
      const auto values = next_frame_payload();
      payload.insert(payload.end(), values.begin(), values.end());
      return Reply{pack(request.command, payload)};
    }
    case CMD_GET_FIRMWARE_VERSION:
      if (!has_extension) return {};
      return Reply{pack(request.command, {version.begin(), version.end()})};
    case CMD_GET_HEALTH_COUNTERS: {
      if (!has_extension || !has_health) return {};
      // Four leading bytes, with the counter count in the second, then each counter as four bytes,
      // high byte first: the default 13 counters make 56 bytes.
      std::vector<std::uint8_t> payload = {health_layout, static_cast<std::uint8_t>(health.size()), 0, 0};
      for (const std::uint32_t value : health)
        for (int shift = 24; shift >= 0; shift -= 8) payload.push_back(static_cast<std::uint8_t>(value >> shift));
      return Reply{pack(request.command, payload)};
    }
    default: return {};
  }
}

std::vector<std::uint8_t> FakeModel::next_frame_payload() {
  // Uses the same division as the sequence number, so repeats of a frame carry identical pixels.
  // The max() keeps a repeat_each of 0 from dividing by zero.
  const int frame_number = frames_sent / std::max(repeat_each, 1);
  std::vector<std::uint8_t> payload;
  for (std::size_t pixel = 0; pixel < PIXEL_COUNT; ++pixel) {
    const auto value = peak_value != 0 && pixel == PEAK_PIXEL ? peak_value : frame_value(frame_number, pixel);
    // Pixels go low byte first, unlike the 32-bit fields: frame 2 has 702 at pixel 100, sent as BE
    // 02.
    payload.push_back(static_cast<std::uint8_t>(value));
    payload.push_back(static_cast<std::uint8_t>(value >> 8));
  }
  ++frames_sent;
  return payload;
}

// Every frame is a whole block that it completed itself.
std::vector<std::uint8_t> FakeModel::state_block(std::uint32_t sequence) const {
  // Shutter 1 is bit 0 and shutter 2 is bit 1, so both open gives 3.
  const std::uint8_t shutters = static_cast<std::uint8_t>((shutter_open[1] ? 1 : 0) | (shutter_open[2] ? 2 : 0));
  std::vector<std::uint8_t> block = {state_layout, static_cast<std::uint8_t>(data_type & 0x7F), 1, shutters,
                                     block_length, block_length, 0, 0};
  // Four 32-bit fields follow the eight single bytes, so the block puts 24 bytes ahead of the
  // pixels.
  for (const auto value : {sequence, sequence, time_ms, sequence}) {
    const auto bytes = be32(value);
    block.insert(block.end(), bytes.begin(), bytes.end());
  }
  return block;
}

FakeInstrument::FakeInstrument(Transport transport) : transport_(transport) {
  if (transport == Transport::Pty) {
    // Non-blocking, so that a full or empty terminal can't hold up the serving loop.
    endpoint_fd_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (endpoint_fd_ < 0 || ::grantpt(endpoint_fd_) != 0 || ::unlockpt(endpoint_fd_) != 0) {
      throw std::runtime_error("no pseudo-terminal");
    }
    link_ = ::ptsname(endpoint_fd_);
    // Holding the slave open keeps the master readable between clients.
    peer_fd_ = ::open(link_.c_str(), O_RDWR | O_NOCTTY);
    make_raw(peer_fd_);
    make_raw(endpoint_fd_);
    io_fd_ = endpoint_fd_;
  } else {
    endpoint_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port; getsockname() then reads back the one chosen for
    // the link text.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(endpoint_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(endpoint_fd_, 1) != 0 ||
        ::getsockname(endpoint_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("no loopback port");
    }
    link_ = "tcp://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  }
  responder_ = [this](const Request& request) { return model_.respond(request); };
  // Started last, because serve() uses the descriptors and the responder at once.
  thread_ = std::thread([this] { serve(); });
}

FakeInstrument::~FakeInstrument() {
  // The thread must have ended before the descriptors it uses are closed. On a pty io_fd_ is the
  // same descriptor as endpoint_fd_, so it is closed separately only for TCP.
  stop_ = true;
  thread_.join();
  if (transport_ == Transport::Tcp && io_fd_ >= 0) ::close(io_fd_);
  if (peer_fd_ >= 0) ::close(peer_fd_);
  ::close(endpoint_fd_);
}

void FakeInstrument::set_responder(Responder responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

std::vector<Request> FakeInstrument::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<Request> FakeInstrument::requests_when(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // Returns at once if enough requests are already recorded. A timeout isn't reported, so the
  // caller has to look at the size of the list.
  request_came_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
  return requests_;
}

// Only sets a flag; the serving thread does the closing on its next pass, and only over TCP.
void FakeInstrument::drop_connection() { drop_requested_ = true; }

// The chunk must not be empty, as copies are added until the buffer holds at least 65536 bytes. A
// 4096-byte chunk is repeated 16 times.
void FakeInstrument::stream(std::vector<std::uint8_t> chunk, std::size_t bytes_per_second) {
  auto stream = std::make_unique<Stream>();
  stream->chunk_bytes = chunk.size();
  while (stream->bytes.size() < 65536) stream->bytes.insert(stream->bytes.end(), chunk.begin(), chunk.end());
  stream->bytes_per_second = bytes_per_second;
  stream->started = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  // Replacing an earlier stream would free it while the serving thread may still be sending from
  // it, hence one call per fake.
  stream_ = std::move(stream);
  streaming_ = true;
}

void FakeInstrument::end_stream() { streaming_ = false; }

void FakeInstrument::send_stream(Stream& stream) {
  std::size_t allowed = stream.bytes.size() - stream.position;
  if (stream.bytes_per_second != 0) {
    const std::chrono::duration<double> running = std::chrono::steady_clock::now() - stream.started;
    // Pacing goes by the total due since the start, so a late wake-up is caught up. At 10 bytes
    // per second, 0.35 s makes 3 bytes due; with 2 sent, 1 may go now. The comparison below keeps
    // the unsigned subtraction from wrapping.
    const auto due = static_cast<std::size_t>(running.count() * static_cast<double>(stream.bytes_per_second));
    allowed = std::min(allowed, due > stream.sent ? due - stream.sent : 0);
  }
  if (allowed == 0) return;
  const auto* from = stream.bytes.data() + stream.position;
  // MSG_NOSIGNAL turns a write to a departed client into an error instead of a SIGPIPE that would
  // end the test process.
  const ssize_t sent = transport_ == Transport::Tcp ? ::send(io_fd_, from, allowed, MSG_NOSIGNAL | MSG_DONTWAIT)
                                                    : ::write(io_fd_, from, allowed);
  if (sent <= 0) return;
  stream.sent += static_cast<std::size_t>(sent);
  streamed_bytes_ += static_cast<std::size_t>(sent);
  // Wraps at the chunk length, not the buffer length, which leaves room for a long write next time
  // and keeps the byte pattern unbroken. With 4096-byte chunks, 5000 bytes sent from position 100
  // lead to 5100 % 4096 = 1004.
  stream.position = (stream.position + static_cast<std::size_t>(sent)) % stream.chunk_bytes;
}

void FakeInstrument::serve() {
  std::uint8_t buffer[4096];
  while (!stop_) {
    if (transport_ == Transport::Tcp) {
      // exchange() clears the flag, so one call drops at most one connection; with no client
      // connected the request is simply used up.
      if (drop_requested_.exchange(false) && io_fd_ >= 0) {
        ::close(io_fd_);
        io_fd_ = -1;
      }
      if (io_fd_ < 0) {
        const int accepted = ::accept4(endpoint_fd_, nullptr, nullptr, SOCK_NONBLOCK);
        if (accepted >= 0) {
          io_fd_ = accepted;
          // Half a request left by the previous client must not be joined to the new client's
          // first bytes.
          pending_.clear();
        }
      }
    }
    if (io_fd_ < 0) {
      // The short timeout lets the loop notice stop_ even if no client ever connects.
      pollfd waiter{endpoint_fd_, POLLIN, 0};
      ::poll(&waiter, 1, 5);
      continue;
    }
    Stream* stream = nullptr;
    if (streaming_) {
      std::lock_guard lock(mutex_);
      stream = stream_.get();
    }
    if (stream != nullptr) send_stream(*stream);
    // An unpaced stream goes on as soon as the link takes more.
    const bool unpaced = stream != nullptr && stream->bytes_per_second == 0;
    pollfd waiter{io_fd_, static_cast<short>(POLLIN | (unpaced ? POLLOUT : 0)), 0};
    if (::poll(&waiter, 1, stream != nullptr ? 1 : 5) <= 0 || (waiter.revents & POLLIN) == 0) continue;
    const ssize_t got = ::read(io_fd_, buffer, sizeof buffer);
    if (got > 0) {
      handle_bytes(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 && transport_ == Transport::Tcp) {
      ::close(io_fd_);  // the client left; wait for the next one
      io_fd_ = -1;
    }
  }
}

// Like the instrument: skip to a header, wait for the declared length, act
// on an intact frame, drop anything else without a word.
void FakeInstrument::handle_bytes(const std::uint8_t* data, std::size_t size) {
  pending_.insert(pending_.end(), data, data + size);
  for (;;) {
    std::size_t start = 0;
    // Stops before the last byte, which may be the first half of a header whose second half is
    // still to come.
    while (start + 1 < pending_.size() && !vorn::starts_with_header(&pending_[start])) {
      ++start;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(start));
    if (pending_.size() < VORN_FRAME_OVERHEAD) return;
    const std::size_t length = vorn::declared_payload_length(pending_.data());
    // The limit matches the 200-byte payload buffer below. Only one byte is dropped, so a real
    // header right behind a false one is still found; 55 AA 55 AA declares 43605 bytes and is
    // skipped this way.
    if (length > 200) {
      pending_.erase(pending_.begin());
      continue;
    }
    if (pending_.size() < length + VORN_FRAME_OVERHEAD) return;
    Request request;
    request.frame.assign(pending_.begin(), pending_.begin() + static_cast<long>(length + VORN_FRAME_OVERHEAD));
    request.payload.resize(200);
    const std::int32_t result = VORN_STM32_Protocol_Unpack(
        request.frame.data(), static_cast<std::uint16_t>(request.frame.size()), &request.command, request.payload.data());
    // The whole frame goes, even if decoding failed, so a damaged one is not searched again for
    // headers.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(request.frame.size()));
    // Frames that fail to decode or yield no payload are neither recorded nor answered.
    if (result <= 0) continue;
    request.payload.resize(static_cast<std::size_t>(result));
    Reply reply;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      request_came_.notify_all();
      if (streaming_) continue;  // streams in place of replies
      // Runs with mutex_ held, so a responder must not call requests(), requests_when(),
      // set_responder() or stream() on this fake: the mutex is not recursive and the thread would
      // block itself.
      reply = responder_(request);
    }
    // Sent after the lock is released, so a slow, paced reply doesn't hold up tests that read the
    // request list.
    send(reply);
  }
}

void FakeInstrument::send(const Reply& reply) {
  // Without a pause the reply goes out as one piece. With one, 10 bytes in pieces of 4 go as 4, 4
  // and 2, and a piece size of 0 counts as 1 because the loop would otherwise never advance.
  const std::size_t step = reply.pause_ms > 0 ? std::max<std::size_t>(reply.piece_bytes, 1) : reply.bytes.size();
  for (std::size_t at = 0; at < reply.bytes.size(); at += step) {
    const std::size_t n = std::min(step, reply.bytes.size() - at);
    std::size_t written = 0;
    // Partial writes continue where they stopped. The cap on tries keeps a client that has left or
    // stopped reading from holding the serving thread, and with it the destructor's join, forever.
    for (int tries = 0; written < n && tries < 1000; ++tries) {
      const auto* from = reply.bytes.data() + at + written;
      const ssize_t w = transport_ == Transport::Tcp ? ::send(io_fd_, from, n - written, MSG_NOSIGNAL)
                                                     : ::write(io_fd_, from, n - written);
      if (w > 0) {
        written += static_cast<std::size_t>(w);
      } else {
        pollfd waiter{io_fd_, POLLOUT, 0};
        ::poll(&waiter, 1, 5);
      }
    }
    if (reply.pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.pause_ms));
  }
}

}  // namespace instrument::testing
