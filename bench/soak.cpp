// Soak of the real image on the virtual board, and the fault matrix.
//
// Soak: the sensor streams marked frames (values 0 and 513 carry the frame's sequence
// number) at ~11.4 ms while a seeded random host keeps strict request/reply order:
// well-formed requests (each waits for its reply, 50 ms at most), noise bursts and
// broken frames on an idle line (each followed by a quiet gap). It counts requests
// whose reply never came, data frames whose two marks differ (torn) and seconds in
// which no sensor frame was received (stalled).
//
// Fault matrix: each fault on a settled board, then the time until a well-formed
// request is answered (asked every 5 ms) and until the next whole gated frame arrives.
//   soak --elf ELF [--frames N] [--seed S] [--clean-traffic] [--check] [--matrix-only] [--no-matrix]
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <chrono>
#include <map>
#include <random>

#include "session.h"

namespace {

using bench::Bytes;
using bench::Session;
using emu::kMicrosecond;
using emu::kMillisecond;
using emu::kSecond;
using emu::Picoseconds;

constexpr Picoseconds kReplyTimeout = 50 * kMillisecond;

std::uint16_t value_at(const Bytes& payload, std::size_t i) {
  return static_cast<std::uint16_t>(payload[2 * i] | (payload[2 * i + 1] << 8));
}

// A raw data frame is whole when both marks carry the same sequence number.
bool torn(const Bytes& payload) { return value_at(payload, 0) != value_at(payload, 513); }

struct Counters {
  std::uint64_t requests = 0, lost = 0, data_frames = 0, torn = 0, noise_bursts = 0, broken_frames = 0;
  std::uint64_t stalled_seconds = 0, garbage_bytes = 0;
  std::map<std::string, std::uint64_t> lost_after;  // what the host sent just before a lost request
};

struct Ask {
  std::uint8_t command;
  Bytes payload;
  std::uint8_t reply;
  bool data_frame;  // a raw data frame follows (type 0 selected)
};

// Waits for the reply (and the data frame if one is owed); false if it never came.
bool exchange(Session& s, const Ask& a, Counters& c) {
  s.parser().frames.clear();
  s.link().send(bench::request(a.command, a.payload));
  const Picoseconds deadline = s.now() + kReplyTimeout;
  bool replied = false, framed = !a.data_frame;
  while (s.now() < deadline && !(replied && framed)) {
    if (!s.run_until(std::min(deadline, s.now() + 200 * kMicrosecond))) return false;
    for (const auto& f : s.parser().frames) {
      if (f.command == a.reply) replied = true;
      if (a.data_frame && f.command == bench::kRequestFrame && f.payload.size() == bench::kDataPayloadBytes) {
        framed = true;
        ++c.data_frames;
        if (torn(f.payload)) ++c.torn;
      }
    }
    s.parser().frames.clear();
  }
  return replied && framed;
}

Bytes random_bytes(std::mt19937_64& rng, std::size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

bool set_up(Session& s, std::string& error) {
  if (!s.start(error)) return false;
  for (int i = 0; i < 100; ++i) {
    if (s.ask(bench::kIdentity, {0x00}, bench::kIdentity, 50 * kMillisecond)) {
      // 11 ms: the module then sends back to back (~11.4 ms a frame); raw frames.
      s.ask(bench::kSetTime, {0, 0, 0, 11}, bench::kSetTime);
      s.ask(bench::kSetDataType, {0, 0, 0, 0, 1}, bench::kSetDataType);
      return true;
    }
  }
  error = "no identity reply after boot";
  return false;
}

struct SoakSettings {
  std::uint64_t frames = 100000;
  std::uint64_t seed = 1;
  bool clean_traffic = false;  // well-formed requests only
  bool check = false;          // fail unless nothing was lost, torn or stalled
};

int soak(emu::InstrumentOptions options, const SoakSettings& settings) {
  const std::uint64_t frames = settings.frames, seed = settings.seed;
  options.board.sensor.mark_frames = true;
  options.board.sensor.seed = seed;
  options.board.host.seed = seed;
  Session s(options);
  std::string error;
  if (!set_up(s, error)) {
    fmt::print(stderr, "{}\n", error);
    return 1;
  }
  std::mt19937_64 rng(seed);
  Counters c;
  const auto wall_start = std::chrono::steady_clock::now();
  const std::uint32_t frames_start = s.instrument().status().frames_received;
  std::uint32_t frames_at_last_second = frames_start;
  Picoseconds next_second = s.now() + kSecond;
  std::string last_event = "request";
  const std::vector<Ask> asks = {
      {bench::kIdentity, {0x00}, bench::kIdentity, false},
      {bench::kGetTime, {0x00}, bench::kGetTime, false},
      {bench::kGetDataType, {0x00}, bench::kGetDataType, false},
      {bench::kShutterOpen, {0x01}, bench::kShutterOpen, false},
      {bench::kTemperature, {0x00}, bench::kTemperature, false},
      {bench::kSetDataType, {0, 0, 0, 0, 1}, bench::kSetDataType, false},
      {bench::kRequestFrame, {0x00}, bench::kRequestFrame, true},
  };
  while (s.instrument().status().frames_received - frames_start < frames) {
    const unsigned pick = settings.clean_traffic ? 14 + static_cast<unsigned>(rng() % 86) : static_cast<unsigned>(rng() % 100);
    if (pick < 8) {  // a noise burst on the idle line, then a quiet gap
      s.link().send(random_bytes(rng, 1 + rng() % 24));
      ++c.noise_bursts;
      last_event = "noise";
    } else if (pick < 14) {  // a broken frame: bad CRC, cut short, or a damaged length field
      Bytes f = bench::request(bench::kIdentity);
      switch (rng() % 3) {
        case 0: f.back() ^= 0x5A; break;
        case 1: f.resize(3 + rng() % 4); break;
        default: f[4] = static_cast<std::uint8_t>(2 + rng() % 190); break;
      }
      s.link().send(f);
      ++c.broken_frames;
      last_event = "broken frame";
    } else {
      const Ask& a = pick < 60 ? asks.back() : asks[rng() % (asks.size() - 1)];
      ++c.requests;
      if (!exchange(s, a, c)) {
        ++c.lost;
        ++c.lost_after[last_event];
      }
      last_event = "request";
    }
    if (!s.run_until(s.now() + static_cast<Picoseconds>(1 + rng() % 20) * kMillisecond)) return 1;
    while (s.now() >= next_second) {
      const std::uint32_t f = s.instrument().status().frames_received;
      if (f == frames_at_last_second) ++c.stalled_seconds;
      frames_at_last_second = f;
      next_second += kSecond;
    }
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  const double virtual_s = static_cast<double>(s.now()) / kSecond;
  fmt::print("soak (seed {}): {} sensor frames in {:.0f} virtual s ({:.0f} s wall)\n", seed,
             s.instrument().status().frames_received - frames_start, virtual_s, wall);
  fmt::print("  well-formed requests {}  lost replies {}  data frames {}  torn frames {}\n", c.requests, c.lost,
             c.data_frames, c.torn);
  fmt::print("  noise bursts {}  broken frames {}  seconds without a sensor frame {}\n", c.noise_bursts,
             c.broken_frames, c.stalled_seconds);
  for (const auto& [after, n] : c.lost_after) fmt::print("  lost right after a {}: {}\n", after, n);
  const std::size_t violations = s.instrument().diagnostics().violations().size();
  fmt::print("  emulator violations {}\n", violations);
  if (settings.check && (c.lost != 0 || c.torn != 0 || c.stalled_seconds != 0 || violations != 0 || c.data_frames == 0)) {
    fmt::print("soak: FAILED (lost, torn, stalled or violations)\n");
    return 1;
  }
  return 0;
}

// --- fault matrix ---------------------------------------------------------------

template <typename Set>
emu::FrameFaults faults_with(Set set) {
  emu::FrameFaults f;
  set(f);
  return f;
}

struct Fault {
  const char* name;
  std::function<void(Session&)> inject;
};

int matrix(emu::InstrumentOptions options) {
  options.board.sensor.mark_frames = true;
  const std::vector<Fault> faults = {
      {"USART1 overrun (20 bytes 2 us apart)",
       [](Session& s) {
         std::mt19937_64 rng(7);
         s.link().send_burst(random_bytes(rng, 20), 2 * kMicrosecond);
       }},
      {"noise bytes on the host link (5)", [](Session& s) { s.link().send_noise(5); }},
      {"noise bytes on the host link (40)", [](Session& s) { s.link().send_noise(40); }},
      {"host frame with a bad CRC",
       [](Session& s) {
         Bytes f = bench::request(bench::kIdentity);
         f.back() ^= 1;
         s.link().send(f);
       }},
      {"host frame cut short (5 bytes)",
       [](Session& s) { s.link().send(Bytes{0x55, 0xAA, 0x50, 0x00, 0x01}); }},
      {"host frame declaring 192 bytes", [](Session& s) { s.link().send(Bytes{0x55, 0xAA, 0x50, 0x00, 0xC0}); }},
      {"DMA transfer error on the sensor stream", [](Session& s) { s.instrument().chip().dma(1).inject_transfer_error(0); }},
      {"short sensor frame (100 bytes dropped)",
       [](Session& s) { s.instrument().board().sensor.inject_next(faults_with([](emu::FrameFaults& f) {
         f.drop_count = 100;
         f.drop_at = 500;
       })); }},
      {"gate glitch in the middle of a frame",
       [](Session& s) { s.instrument().board().sensor.inject_next(faults_with([](emu::FrameFaults& f) { f.gate_glitch_at = 500; })); }},
      {"extra bytes after a sensor frame",
       [](Session& s) { s.instrument().board().sensor.inject_next(faults_with([](emu::FrameFaults& f) { f.extra_bytes = 50; })); }},
      {"integration-time command during a frame",
       [](Session& s) { s.link().send(bench::request(bench::kSetTime, {0, 0, 0, 11})); }},
  };
  fmt::print("fault matrix (recovery: from the fault to the first answered frame request, asked again 5 ms after silence,\n"
             "and to the first whole frame that began after the fault; both as the host receives them):\n");
  for (const auto& fault : faults) {
    Session s(options);
    std::string error;
    if (!set_up(s, error)) {
      fmt::print(stderr, "{}\n", error);
      return 1;
    }
    s.run_until(s.now() + 100 * kMillisecond + 5 * kMillisecond);  // into a frame
    const Picoseconds t0 = s.now();
    const std::uint32_t seq0 = s.instrument().board().sensor.frames_started();
    fault.inject(s);
    s.run_until(s.now() + 2 * kMillisecond);
    std::optional<Picoseconds> answered, whole;
    Counters c;
    for (int i = 0; i < 100 && !(answered && whole); ++i) {
      // A request, then up to 20 ms for its data frame (11.2 ms on the line).
      s.parser().frames.clear();
      s.link().send(bench::request(bench::kRequestFrame));
      const Picoseconds until = s.now() + 20 * kMillisecond;
      bool got = false;
      while (s.now() < until && !got) {
        s.run_until(std::min(until, s.now() + 100 * kMicrosecond));
        for (const auto& f : s.parser().frames) {
          if (f.command != bench::kRequestFrame || f.payload.size() != bench::kDataPayloadBytes) continue;
          got = true;
          if (!answered) answered = f.end - t0;
          if (!whole && !torn(f.payload) && value_at(f.payload, 0) > seq0) whole = f.end - t0;
        }
        s.parser().frames.clear();
      }
      if (!got) s.run_until(s.now() + 5 * kMillisecond);  // silence: ask again 5 ms later
    }
    auto ms = [](std::optional<Picoseconds> t) {
      return t ? fmt::format("{:8.2f} ms", static_cast<double>(*t) / kMillisecond) : std::string("   never   ");
    };
    fmt::print("  {:<42} answered after {}   whole frame after {}\n", fault.name, ms(answered), ms(whole));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"soak and fault matrix of the real image on the virtual board"};
  emu::InstrumentOptions options;
  SoakSettings settings;
  bool matrix_only = false, no_matrix = false;
  app.add_option("--elf", options.elf, "firmware image")->required()->check(CLI::ExistingFile);
  app.add_option("--frames", settings.frames, "sensor frames to soak for");
  app.add_option("--seed", settings.seed, "seed of the host traffic and the sensor noise");
  app.add_flag("--clean-traffic", settings.clean_traffic, "well-formed requests only (no noise, no broken frames)");
  app.add_flag("--check", settings.check, "exit 1 on any lost reply, torn frame, stall or emulator violation");
  app.add_flag("--matrix-only", matrix_only, "only the fault matrix");
  app.add_flag("--no-matrix", no_matrix, "only the soak");
  CLI11_PARSE(app, argc, argv);
  if (!matrix_only && soak(options, settings) != 0) return 1;
  if (!no_matrix && matrix(options) != 0) return 1;
  return 0;
}
