// A scripted instrument for the client's tests: it listens on a pseudo-
// terminal or on a 127.0.0.1 TCP port, decodes each request with the codec,
// records it, and answers with whatever its responder returns. The default
// responder (FakeModel) answers like the instrument; tests wrap it to stay
// silent, damage replies or add noise.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "protocol.h"

namespace instrument::testing {

struct Request {
  std::uint8_t command = 0;
  std::vector<std::uint8_t> payload;
  std::vector<std::uint8_t> frame;  // the bytes as they came
};

// Reply bytes: whole frames, pieces of frames, noise. `pause_ms` > 0 sends
// them `piece_bytes` at a time with that pause in between.
struct Reply {
  std::vector<std::uint8_t> bytes;
  int pause_ms = 0;
  std::size_t piece_bytes = 1;
};

std::vector<std::uint8_t> pack(std::uint8_t command, const std::vector<std::uint8_t>& payload);

// The instrument's side of the protocol, enough for the client: settings are
// stored and echoed, and frame n (counted from 0) holds value (7 * pixel + n)
// at each pixel.
class FakeModel {
 public:
  Reply respond(const Request& request);

  std::string identity = "QZ7-1699";
  std::uint32_t time_ms = 20;
  std::uint8_t data_type = 0;
  std::uint8_t block_length = 1;
  std::uint8_t shutter_open[3] = {0, 0, 0};
  float temperature_c = 23.5f;
  // After a start-adjust request, this many frame requests go unanswered,
  // then the time becomes adjusted_time_ms. Negative: the adjustment never ends.
  int adjustment_requests = 3;
  std::uint32_t adjusted_time_ms = 42;
  int frames_sent = 0;
  // The acquisition-state and firmware-version requests; false acts as a
  // firmware that predates them (silence).
  bool has_extension = true;
  std::string version = "version=1.2.3;build=v1.2.3-4-gabcdef0";
  std::uint8_t state_layout = 1;
  // The health counters' request; false acts as a firmware with the other
  // extension requests but without this one.
  bool has_health = true;
  std::uint8_t health_layout = 1;
  std::vector<std::uint32_t> health = {123456, 9000, 2, 0, 1, 0, 3, 4, 25, 1, 0, 7, 0};
  // Each sensor frame is served this many times before the next arrives, as
  // when the host asks faster than the sensor delivers; frame n has sequence n + 1.
  int repeat_each = 1;
  // When set, pixel PEAK_PIXEL of every frame holds this value (the peak
  // that auto-exposure judges).
  std::uint16_t peak_value = 0;
  static constexpr std::size_t PEAK_PIXEL = 100;

  static std::uint16_t frame_value(int frame_number, std::size_t pixel) {
    return static_cast<std::uint16_t>(7 * pixel + static_cast<std::size_t>(frame_number));
  }

 private:
  int adjustment_left_ = 0;
  std::vector<std::uint8_t> next_frame_payload();
  std::vector<std::uint8_t> state_block(std::uint32_t sequence) const;
};

class FakeInstrument {
 public:
  enum class Transport { Pty, Tcp };
  using Responder = std::function<Reply(const Request&)>;

  explicit FakeInstrument(Transport transport);
  ~FakeInstrument();
  FakeInstrument(const FakeInstrument&) = delete;
  FakeInstrument& operator=(const FakeInstrument&) = delete;

  // What a client opens: the pty's device path, or tcp://127.0.0.1:port.
  const std::string& link() const { return link_; }

  // Replaces the model as the source of replies (the model stays reachable).
  void set_responder(Responder responder);
  FakeModel& model() { return model_; }
  std::vector<Request> requests() const;
  // The requests once `count` have come, or those that came within `limit`: a
  // request that gets no reply may still be on its way when the client gives up.
  std::vector<Request> requests_when(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Closes the TCP connection in progress (the client sees the peer leave).
  void drop_connection();
  // From now on the fake sends `chunk` over and over, whatever it is asked
  // and in place of its replies: `bytes_per_second`, or as fast as the link
  // takes them (0).
  void stream(std::vector<std::uint8_t> chunk, std::size_t bytes_per_second = 0);
  // Ends the stream (call stream() once per fake): the fake answers requests again.
  void end_stream();
  // The bytes the stream has put on the link so far.
  std::size_t streamed_bytes() const { return streamed_bytes_; }

 private:
  struct Stream {
    std::vector<std::uint8_t> bytes;  // whole chunks, so that it goes on at the same offset into the first
    std::size_t chunk_bytes;
    std::size_t bytes_per_second;
    std::chrono::steady_clock::time_point started;
    std::size_t sent = 0;
    std::size_t position = 0;
  };
  void serve();
  void send_stream(Stream& stream);
  void handle_bytes(const std::uint8_t* data, std::size_t size);
  void send(const Reply& reply);

  Transport transport_;
  int endpoint_fd_ = -1;  // pty master, or the listening socket
  int peer_fd_ = -1;      // pty slave we hold open, or the accepted connection
  int io_fd_ = -1;        // where requests come from and replies go
  std::string link_;
  std::vector<std::uint8_t> pending_;

  mutable std::mutex mutex_;
  mutable std::condition_variable request_came_;
  FakeModel model_;
  Responder responder_;
  std::vector<Request> requests_;
  std::unique_ptr<Stream> stream_;  // set under the mutex, then used by the serving thread alone
  std::atomic<bool> streaming_{false};
  std::atomic<std::size_t> streamed_bytes_{0};
  std::atomic<bool> drop_requested_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A peer that sends what it likes, whatever it is asked (FakeInstrument::stream).
struct HostilePeer {
  std::string name;
  FakeInstrument::Transport transport;
  std::vector<std::uint8_t> chunk;
  std::size_t bytes_per_second = 0;  // 0: as fast as the link takes the bytes
};

// Endless false headers (55 AA, declaring 0xAA55 payload bytes), endless
// intact data frames, a byte every 100 ms, headers at the link's line rate,
// headers as fast as a socket takes them.
std::vector<HostilePeer> hostile_peers();

inline void PrintTo(FakeInstrument::Transport transport, std::ostream* out) {
  *out << (transport == FakeInstrument::Transport::Pty ? "pty" : "tcp");
}

}  // namespace instrument::testing
