// Operating-system endpoints of the host link for the virtual instrument: a
// pseudo-terminal and a loopback TCP port. Both are non-blocking: the run loop
// calls poll(now) every few hundred microseconds of virtual time (or when idle)
// and may block on poll_fds() in real-time mode until its next event is due.
// Bytes the host writes enter the HostLink at `now`; bytes from the chip are
// written out as they come, and kept (up to kOutputLimit) while the OS buffer
// is full. Construction failures throw std::system_error.
#pragma once

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "host_link.h"

namespace emu {

class HostEndpoint {
 public:
  static constexpr std::size_t kOutputLimit = 1 << 20;

  virtual ~HostEndpoint() = default;
  // Takes what the host wrote and flushes pending output; never blocks.
  virtual void poll(Picoseconds now) = 0;
  // Descriptors to wait on for input (and for output while some is pending).
  virtual std::vector<pollfd> poll_fds() const = 0;
  // "/dev/pts/N" or "127.0.0.1:PORT", for the start-up banner.
  virtual std::string where() const = 0;
  // Chip bytes dropped because the OS buffer and kOutputLimit were full, or
  // because no client was connected.
  std::size_t dropped() const { return dropped_; }

 protected:
  std::size_t dropped_ = 0;
};

// A pseudo-terminal pair, both sides raw (no echo, no line editing, no
// translation, 8-bit). The endpoint keeps the slave side open too, so a host
// program may open and close slave_path() at will; bytes the chip sends while
// no program has it open wait in the terminal's buffer.
class PtyEndpoint final : public HostEndpoint {
 public:
  explicit PtyEndpoint(HostLink& link);
  ~PtyEndpoint() override;
  PtyEndpoint(const PtyEndpoint&) = delete;
  PtyEndpoint& operator=(const PtyEndpoint&) = delete;

  void poll(Picoseconds now) override;
  std::vector<pollfd> poll_fds() const override;
  std::string where() const override { return slave_path_; }
  const std::string& slave_path() const { return slave_path_; }

 private:
  void queue_output(std::uint8_t byte);
  void flush_output();

  HostLink& link_;
  HostLink::OutputId output_id_;
  int master_ = -1;
  int slave_ = -1;
  std::string slave_path_;
  std::deque<std::uint8_t> output_;
};

// A TCP listener on 127.0.0.1 (never any other address), one client at a
// time: a second client is accepted and closed at once. Chip bytes are dropped
// while no client is connected, as on a serial port with nothing plugged in.
class TcpEndpoint final : public HostEndpoint {
 public:
  // port 0 picks a free port (see port()).
  TcpEndpoint(HostLink& link, std::uint16_t port);
  ~TcpEndpoint() override;
  TcpEndpoint(const TcpEndpoint&) = delete;
  TcpEndpoint& operator=(const TcpEndpoint&) = delete;

  void poll(Picoseconds now) override;
  std::vector<pollfd> poll_fds() const override;
  std::string where() const override;
  std::uint16_t port() const { return port_; }
  bool client_connected() const { return client_ >= 0; }

 private:
  void accept_clients();
  void read_client(Picoseconds now);
  void queue_output(std::uint8_t byte);
  void flush_output();
  void drop_client();

  HostLink& link_;
  HostLink::OutputId output_id_;
  int listener_ = -1;
  int client_ = -1;
  std::uint16_t port_ = 0;
  std::deque<std::uint8_t> output_;
};

}  // namespace emu
