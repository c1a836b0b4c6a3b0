// The virtual instrument: the firmware image on the emulated board, reachable
// over a pseudo-terminal and/or a loopback TCP port like the real instrument
// over its serial adapter.
//
//   virtual_instrument --elf acquisition_firmware.elf [--realtime] [options]
//
// --bench prints the emulator's speed figures instead (boot to the first reply,
// streaming at the sensor's 15 ms frames).
//
// Host link endpoints (--link): a pseudo-terminal, a TCP port on 127.0.0.1, or
// both on the one serial line. With both, the chip's bytes go to the endpoint
// that sent host bytes most recently, so each client gets the replies to its
// own requests; two clients talking at once garble each other, as two programs
// on one serial port would. TCP takes one client at a time; a second one reads
// "busy: another client holds the instrument\n" and is closed.
#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <system_error>
#include <vector>

#include "board/host_endpoints.h"
#include "debug/gdb_server.h"
#include "instrument.h"
#include "project_version.h"

namespace {

std::atomic<bool> g_stop{false};
void on_signal(int) { g_stop = true; }

using Clock = std::chrono::steady_clock;
using emu::Picoseconds;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Scripted host bytes: one line per send, "<virtual time in ms> <hex bytes>".
bool load_script(const std::string& path, emu::HostLink& link, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = fmt::format("cannot read {}", path);
    return false;
  }
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    double ms = 0;
    if (!(fields >> ms) || ms < 0) {
      error = fmt::format("{}:{}: expected a time in ms", path, number);
      return false;
    }
    std::vector<std::uint8_t> bytes;
    std::string hex;
    while (fields >> hex) {
      unsigned value = 0;
      if (hex.size() != 2 || std::sscanf(hex.c_str(), "%2x", &value) != 1) {
        error = fmt::format("{}:{}: '{}' is not a hex byte", path, number, hex);
        return false;
      }
      bytes.push_back(static_cast<std::uint8_t>(value));
    }
    link.send_at(static_cast<Picoseconds>(ms * static_cast<double>(emu::kMillisecond)), bytes);
  }
  return true;
}

// "FROM:UNTIL" in seconds of virtual time; an empty UNTIL never resumes.
std::optional<emu::SensorModule::Settings::Silence> parse_silence(const std::string& text) {
  const auto colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const auto seconds = [](const std::string& field) -> std::optional<double> {
    std::size_t used = 0;
    double value = 0;
    try {
      value = std::stod(field, &used);
    } catch (...) {
      return std::nullopt;
    }
    if (used != field.size() || !std::isfinite(value) || value < 0 || value > 1e6) return std::nullopt;
    return value;
  };
  const auto from = seconds(text.substr(0, colon));
  const std::string until_text = text.substr(colon + 1);
  const auto until = until_text.empty() ? std::optional<double>{} : seconds(until_text);
  if (!from || (!until_text.empty() && (!until || *until <= *from))) return std::nullopt;
  const auto picoseconds = [](double s) { return static_cast<Picoseconds>(s * static_cast<double>(emu::kSecond)); };
  return emu::SensorModule::Settings::Silence{picoseconds(*from),
                                              until ? picoseconds(*until) : emu::SensorModule::kNeverResumes};
}

const std::vector<std::uint8_t> kIdentityRequest = {0x55, 0xAA, 0x50, 0x00, 0x01, 0x00, 0x00, 0x00};
const std::vector<std::uint8_t> kFrameRequest = {0x55, 0xAA, 0x61, 0x00, 0x01, 0x00, 0x00, 0x00};
const std::vector<std::uint8_t> kSetTime15ms = {0x55, 0xAA, 0x51, 0x00, 0x04, 0x00, 0x00, 0x00, 0x0F, 0xF8, 0xF7};
const std::vector<std::uint8_t> kOpenShutter1 = {0x55, 0xAA, 0x55, 0x00, 0x01, 0x01, 0x11, 0x89};

// Boot to the first identity reply, then stream: the sensor at 15 ms frames
// and the host asking for every data frame.
int bench(emu::InstrumentOptions options, double stream_seconds) {
  options.board.sensor.noise_amplitude = 8;
  emu::Instrument instrument(options);
  std::string error;
  if (!instrument.start(error)) {
    fmt::print(stderr, "{}\n", error);
    return 1;
  }
  auto& link = instrument.board().host;
  const auto wall_start = Clock::now();
  // Ask every 50 ms of virtual time until the identity comes back.
  Picoseconds next_ask = 0;
  while (instrument.board().host.from_chip().empty()) {
    if (instrument.now() >= next_ask) {
      link.send(kIdentityRequest);
      next_ask += 50 * emu::kMillisecond;
    }
    if (!instrument.run_until(instrument.now() + emu::kMillisecond) || instrument.now() > 30 * emu::kSecond) {
      fmt::print(stderr, "no reply: {}\n", instrument.chip().cpu().halt_reason());
      return 1;
    }
  }
  const double boot_wall = seconds_since(wall_start);
  const Picoseconds boot_virtual = instrument.now();
  const std::uint64_t boot_instructions = instrument.chip().cpu().instructions();

  // The sensor at 15 ms frames, the light on: one request at a time, as the
  // protocol wants.
  for (const auto* request : {&kSetTime15ms, &kOpenShutter1}) {
    link.send(*request);
    if (!instrument.run_until(instrument.now() + 50 * emu::kMillisecond)) return 1;
  }
  link.take_from_chip();

  const auto stream_start = Clock::now();
  const Picoseconds virtual_start = instrument.now();
  const std::uint64_t instructions_start = instrument.chip().cpu().instructions();
  const Picoseconds idle_start = instrument.chip().cpu().idle_time();
  const std::uint32_t frames_start = instrument.status().frames_received;
  const Picoseconds end = virtual_start + static_cast<Picoseconds>(stream_seconds * emu::kSecond);
  std::size_t bytes_seen = 0, data_frames = 0;
  link.send(kFrameRequest);
  while (instrument.now() < end) {
    if (!instrument.run_until(instrument.now() + emu::kMillisecond)) {
      fmt::print(stderr, "stopped: {}\n", instrument.chip().cpu().halt_reason());
      return 1;
    }
    bytes_seen += link.take_from_chip().size();
    if (bytes_seen >= 1037) {  // a whole data frame: ask for the next
      bytes_seen -= 1037;
      ++data_frames;
      link.send(kFrameRequest);
    }
  }
  const double stream_wall = seconds_since(stream_start);
  const double stream_virtual = static_cast<double>(instrument.now() - virtual_start) / emu::kSecond;
  const auto instructions = instrument.chip().cpu().instructions() - instructions_start;
  const double idle = static_cast<double>(instrument.chip().cpu().idle_time() - idle_start) / emu::kSecond;

  fmt::print("boot to first reply: {:.3f} s wall, {:.3f} s virtual, {:.1f} M instructions\n", boot_wall,
             static_cast<double>(boot_virtual) / emu::kSecond, boot_instructions / 1e6);
  fmt::print("streaming 15 ms frames: {:.3f} s virtual in {:.3f} s wall: {:.2f}x real time\n", stream_virtual,
             stream_wall, stream_virtual / stream_wall);
  fmt::print("  sensor frames received {} (module at {} us), data frames to the host {}\n",
             instrument.status().frames_received - frames_start, instrument.board().sensor.integration_us(),
             data_frames);
  fmt::print("  {:.1f} M instructions ({:.1f} MIPS emulated), core asleep {:.0f} % of virtual time\n",
             instructions / 1e6, instructions / 1e6 / stream_wall, 100.0 * idle / stream_virtual);
  fmt::print("  violations reported: {}\n", instrument.diagnostics().violations().size());
  return 0;
}

// Paced to the wall clock: virtual time follows it and never runs ahead, so that host
// input reaches the line at the virtual time it came. Nor does it fall far behind: an
// emulator that could not keep up (its process descheduled, or slower than real time
// on a loaded machine) does not make the time up in one long run, during which no
// host input would reach the line and a host's requests would come late by all of it
// (a host that keeps frame requests owed would see frames pass unasked). The pace
// slips instead: virtual time runs slower than the wall clock for that while.
// Between runs the loop sleeps on the endpoints' descriptors (host input, room for
// output) until the wall clock reaches the next moment the board needs it: at once
// while the core runs; while it sleeps, its next scheduled event, or the end of what
// USART1 is sending, so that a reply's last byte reaches the host as it leaves the
// pin. (Characters in flight between those run when the loop next catches up.) From
// just before the end of a reply until the next one begins (while a host's next
// request is likely, comes in and is served) it runs on in small steps instead, so
// that neither the reply's last byte nor the request waits for a wake-up from the
// kernel on top of the host's own. It yields the CPU between those steps: the kernel
// often wakes the host that a reply's bytes were written to on this loop's own CPU,
// and a loop that kept the CPU would hold the host's answer back to the window's end.
class WallPacer {
 public:
  static constexpr auto kOutputLead = std::chrono::microseconds(50);
  static constexpr auto kAnswerWindow = std::chrono::microseconds(500);
  // The most virtual time a run makes up at once, and so the longest that host input
  // waits for the loop: far less than a frame's time on the host line (11.5 ms).
  static constexpr Picoseconds kLagLimit = 2 * emu::kMillisecond;

  explicit WallPacer(Picoseconds virtual_start) : wall_start_(Clock::now()), virtual_start_(virtual_start) {}

  // The virtual time to run to from `emulated`: the wall clock's, or kLagLimit
  // ahead of `emulated` if that is sooner (the pace then slips by the difference).
  Picoseconds run_to(Picoseconds emulated) {
    const Picoseconds wall = virtual_at(Clock::now());
    if (wall <= emulated + kLagLimit) return wall;
    wall_start_ += std::chrono::nanoseconds((wall - emulated - kLagLimit) / emu::kNanosecond);
    return emulated + kLagLimit;
  }

  // `end`: the run's end; `next_status`: the next status line's time (max: none).
  void sleep(emu::Instrument& instrument, const std::vector<std::unique_ptr<emu::HostEndpoint>>& endpoints,
             Picoseconds end, Clock::time_point next_status) {
    const auto now = Clock::now();
    // The core runs, or a request is on its way to it: its reply comes next.
    if (!instrument.chip().cpu().sleeping() || !instrument.board().host.idle()) return;
    const Picoseconds output_end = instrument.chip().usart1().transmission_ends();
    if (output_end != emu::LazyWork::kNever) {
      output_seen_ = now;
    } else if (now - output_seen_ < kAnswerWindow) {
      ::sched_yield();
      return;
    }
    Picoseconds wake = std::min(end, output_end);
    if (const auto event = instrument.queue().next_event_time()) wake = std::min(wake, *event);
    if (wake <= instrument.now() || virtual_at(now) >= wake) return;
    auto until = std::min({wall_at(wake), next_status, now + std::chrono::milliseconds(100)});
    if (wake == output_end) until -= kOutputLead;
    if (until <= now) {
      ::sched_yield();
      return;
    }
    std::vector<pollfd> fds;
    for (const auto& endpoint : endpoints) {
      const auto more = endpoint->poll_fds();
      fds.insert(fds.end(), more.begin(), more.end());
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now).count();
    const timespec wait{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    ::ppoll(fds.data(), fds.size(), &wait, nullptr);
  }

 private:
  Picoseconds virtual_at(Clock::time_point t) const {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t - wall_start_).count();
    return virtual_start_ + static_cast<Picoseconds>(ns) * emu::kNanosecond;
  }
  Clock::time_point wall_at(Picoseconds v) const {
    return wall_start_ + std::chrono::nanoseconds((v - virtual_start_) / emu::kNanosecond);
  }

  Clock::time_point wall_start_;
  Picoseconds virtual_start_;
  Clock::time_point output_seen_{};  // when USART1 was last seen sending
};

// The instrument as the GDB server drives it: run slices, a power-on reset,
// and the host-link endpoints served between slices and while halted.
class InstrumentDebugTarget final : public emu::DebugTarget {
 public:
  InstrumentDebugTarget(emu::Instrument& instrument, std::vector<std::unique_ptr<emu::HostEndpoint>>& endpoints)
      : instrument_(instrument), endpoints_(endpoints) {}
  emu::Stm32h750& chip() override { return instrument_.chip(); }
  bool run_until(Picoseconds until) override { return instrument_.run_until(until); }
  void power_cycle() override {
    std::string error;
    if (!instrument_.power_cycle(error)) fmt::print(stderr, "power cycle: {}\n", error);
  }
  void system_reset() override {
    std::string error;
    if (!instrument_.system_reset(error)) fmt::print(stderr, "system reset: {}\n", error);
  }
  void service() override {
    for (const auto& endpoint : endpoints_) endpoint->poll(instrument_.now());
  }
  std::vector<int> wake_fds() override {
    std::vector<int> fds;
    for (const auto& endpoint : endpoints_)
      for (const pollfd& p : endpoint->poll_fds()) fds.push_back(p.fd);
    return fds;
  }

 private:
  emu::Instrument& instrument_;
  std::vector<std::unique_ptr<emu::HostEndpoint>>& endpoints_;
};

int serve_gdb(emu::Instrument& instrument, std::vector<std::unique_ptr<emu::HostEndpoint>>& endpoints, int port,
              bool realtime, Picoseconds end) {
  InstrumentDebugTarget target(instrument, endpoints);
  try {
    emu::GdbServer server(target, {static_cast<std::uint16_t>(port), realtime, end});
    fmt::print("gdb: tcp://127.0.0.1:{} (the core waits at the reset vector)\n", server.port());
    std::fflush(stdout);
    server.serve(g_stop);
  } catch (const std::system_error& e) {
    fmt::print(stderr, "gdb server: {}\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Virtual instrument: the acquisition firmware on the emulated board"};
  app.set_version_flag("--version", std::string("virtual_instrument ") + PROJECT_VERSION_TEXT + " (" +
                                        PROJECT_BUILD_TEXT + ")");
  emu::InstrumentOptions options;
  std::string link_kind = "both", script, trace_path, scene;
  int tcp_port = emu::TcpEndpoint::kDefaultPort;
  bool realtime = false, absent = false, do_bench = false;
  double duration = 0.0, status_interval = 1.0, bench_seconds = 10.0;
  std::string rev_id = "0x2003";

  app.add_option("--elf", options.elf, "firmware image")->required()->check(CLI::ExistingFile);

  // Host link endpoints.
  std::string pty_link;
  app.add_option("--link", link_kind,
                 "host-link endpoint: pty, tcp, both or none. With both, the chip's replies go to the endpoint that "
                 "sent the last request; a second TCP client reads the line 'busy: another client holds the "
                 "instrument' and is closed")
      ->check(CLI::IsMember({"pty", "tcp", "both", "none"}));
  app.add_option("--tcp-port", tcp_port,
                 "TCP port on 127.0.0.1 (0: any free port)")
      ->check(CLI::Range(0, 65535))
      ->capture_default_str();
  app.add_option("--pty-link", pty_link,
                 "make PATH a symbolic link to the pseudo-terminal (replacing an older link there), removed at exit");
  app.add_option("--script", script, "scripted host bytes: lines of '<ms> <hex bytes>'; prints what comes back");
  std::string host_format = "8N1";
  app.add_option("--host-baud", options.board.host.baud,
                 "baud rate of the host's serial adapter, the UART between the host link and USART1 (which runs "
                 "at 923077)")
      ->check(CLI::Range(300.0, 20e6))
      ->capture_default_str();
  app.add_option("--host-format", host_format,
                 "frame format of the host's serial adapter: data bits (7-9), parity (N, E, O), stop bits (1, 1.5, "
                 "2); a chip at another baud rate or format gives the host what that adapter reads")
      ->capture_default_str();

  app.add_flag("--realtime", realtime, "pace virtual time to the wall clock (default: as fast as possible)");
  app.add_option("--duration", duration, "stop after this many seconds of virtual time (0: run until interrupted)");
  app.add_option("--temperature", options.board.thermometer.temperature_c, "DS18B20 temperature in degrees C");
  app.add_flag("--no-thermometer", absent, "no DS18B20 on the line (no presence pulse)");
  double thermometer_from = 0.0;
  app.add_option("--thermometer-from", thermometer_from,
                 "seconds of virtual time before the DS18B20 answers (it then starts from power-on, 85 C)")
      ->check(CLI::Range(0.0, 1e6));
  double presence_delay_us = static_cast<double>(options.board.thermometer.presence_delay) / emu::kMicrosecond;
  double presence_width_us = static_cast<double>(options.board.thermometer.presence_width) / emu::kMicrosecond;
  double read_zero_us = static_cast<double>(options.board.thermometer.read_zero_hold) / emu::kMicrosecond;
  app.add_option("--presence-delay-us", presence_delay_us,
                 "DS18B20 presence pulse start after the reset's rise, in us (datasheet 15-60)")
      ->check(CLI::Range(15.0, 60.0))
      ->capture_default_str();
  app.add_option("--presence-width-us", presence_width_us, "DS18B20 presence pulse length in us (datasheet 60-240)")
      ->check(CLI::Range(60.0, 240.0))
      ->capture_default_str();
  app.add_option("--read-zero-us", read_zero_us,
                 "how long the DS18B20 holds a 0 in a read slot, in us from the slot's edge (at least 15)")
      ->check(CLI::Range(15.0, 60.0))
      ->capture_default_str();
  app.add_option("--thermometer-damage-every", options.board.thermometer.damage_every,
                 "send every N-th DS18B20 scratchpad read with a flipped bit under the true CRC (0: none)");
  app.add_option("--scene", scene, "sensor light: 'bg=B,C:S:H,...' (background, peaks centre:sigma:counts per ms)");
  app.add_option("--dark-level", options.board.sensor.dark_level, "sensor dark level in counts");
  app.add_option("--noise", options.board.sensor.noise_amplitude, "sensor noise amplitude in counts");
  app.add_option("--seed", options.board.sensor.seed, "seed of the sensor noise");
  double frame_gap_us = static_cast<double>(options.board.sensor.frame_gap) / emu::kMicrosecond;
  app.add_option("--frame-gap-us", frame_gap_us,
                 "least time in us from a sensor frame's last byte to the next gate edge (0: none)")
      ->check(CLI::Range(0.0, 1e6));
  std::vector<std::string> silences;
  app.add_option("--sensor-silent", silences,
                 "FROM:UNTIL in seconds of virtual time: the sensor module sends no frame from FROM until UNTIL "
                 "(a frame on the line is finished), as if its cable were pulled; 'FROM:' never resumes. Repeatable");
  app.add_flag("--strict", options.strict, "stop at the first unknown register access or rejected write");
  app.add_option("--trace", trace_path, "trace register accesses and exceptions to this file ('-': stderr)");
  app.add_option("--rev-id", rev_id, "DBGMCU REV_ID: 0x1003 (revision Y) or 0x2003 (revision V)");
  app.add_option("--cpi", options.chip.cycles_per_instruction, "core cycles per instruction")
      ->check(CLI::Range(0.1, 10.0));
  app.add_option("--status-interval", status_interval, "seconds of wall time between status lines (0: none)");
  app.add_flag("--bench", do_bench, "print speed figures (boot to first reply, streaming) and exit");
  app.add_option("--bench-seconds", bench_seconds, "virtual seconds of streaming for --bench");
  // Debugging and pin traces.
  int gdb_port = -1;
  app.add_option("--gdb", gdb_port, "serve gdb on this port of 127.0.0.1 (0: any free port); starts halted")
      ->check(CLI::Range(0, 65535));
  app.add_option("--vcd", options.vcd, "write a pin trace (Value Change Dump) to this file");
  CLI11_PARSE(app, argc, argv);

  if (!options.board.host.set_format(host_format)) {
    fmt::print(stderr, "--host-format: '{}' is not a frame format such as 8N1 or 7E1\n", host_format);
    return 2;
  }
  if (!pty_link.empty() && link_kind != "pty" && link_kind != "both") {
    fmt::print(stderr, "--pty-link needs a pseudo-terminal: --link pty or both\n");
    return 2;
  }
  options.board.thermometer.absent = absent;
  options.board.thermometer.answers_from = static_cast<Picoseconds>(thermometer_from * static_cast<double>(emu::kSecond));
  options.board.sensor.frame_gap = static_cast<Picoseconds>(frame_gap_us * static_cast<double>(emu::kMicrosecond));
  for (const std::string& text : silences) {
    const auto silence = parse_silence(text);
    if (!silence) {
      fmt::print(stderr, "--sensor-silent: '{}' is not FROM:UNTIL in seconds (UNTIL after FROM, or empty)\n", text);
      return 2;
    }
    options.board.sensor.silences.push_back(*silence);
  }
  const auto microseconds = [](double us) {
    return static_cast<Picoseconds>(us * static_cast<double>(emu::kMicrosecond));
  };
  options.board.thermometer.presence_delay = microseconds(presence_delay_us);
  options.board.thermometer.presence_width = microseconds(presence_width_us);
  options.board.thermometer.read_zero_hold = microseconds(read_zero_us);
  try {
    options.chip.rev_id = static_cast<std::uint16_t>(std::stoul(rev_id, nullptr, 0));
  } catch (...) {
    fmt::print(stderr, "--rev-id: '{}' is not a number\n", rev_id);
    return 2;
  }
  if (!scene.empty()) {
    const auto parsed = emu::SensorScene::parse(scene);
    if (!parsed) {
      fmt::print(stderr, "--scene: cannot read '{}'\n", scene);
      return 2;
    }
    options.board.sensor.scene = *parsed;
  }
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> trace_file(nullptr, std::fclose);
  if (trace_path == "-") {
    options.trace = stderr;
  } else if (!trace_path.empty()) {
    trace_file.reset(std::fopen(trace_path.c_str(), "w"));
    if (!trace_file) {
      fmt::print(stderr, "cannot write {}\n", trace_path);
      return 2;
    }
    options.trace = trace_file.get();
  }
  if (do_bench) return bench(options, bench_seconds);

  emu::Instrument instrument(options);
  std::string error;
  if (!instrument.start(error)) {
    fmt::print(stderr, "{}\n", error);
    return 1;
  }
  std::vector<std::unique_ptr<emu::HostEndpoint>> endpoints;
  emu::LinkOwnership ownership;
  emu::LinkOwnership* const shared = link_kind == "both" ? &ownership : nullptr;
  try {
    if (script.empty() && (link_kind == "pty" || link_kind == "both"))
      endpoints.push_back(std::make_unique<emu::PtyEndpoint>(instrument.board().host, shared, pty_link));
    if (script.empty() && (link_kind == "tcp" || link_kind == "both"))
      endpoints.push_back(
          std::make_unique<emu::TcpEndpoint>(instrument.board().host, static_cast<std::uint16_t>(tcp_port), shared));
  } catch (const std::system_error& e) {
    fmt::print(stderr, "host link: {}\n", e.what());
    if (e.code() == std::errc::address_in_use)
      fmt::print(stderr, "(another virtual instrument? choose a port with --tcp-port, 0 for any free one)\n");
    return 1;
  }
  std::string reply_line;
  Picoseconds last_byte = 0;
  if (!script.empty()) {
    if (!load_script(script, instrument.board().host, error)) {
      fmt::print(stderr, "{}\n", error);
      return 2;
    }
    // What comes back, one line per burst of bytes: "<ms of its first byte>: <hex bytes>".
    instrument.board().host.add_output([&instrument, &reply_line, &last_byte](std::uint8_t b) {
      const Picoseconds now = instrument.now();
      if (!reply_line.empty() && now - last_byte > 3 * instrument.board().host.byte_time()) {
        fmt::print("{}\n", reply_line);
        reply_line.clear();
      }
      if (reply_line.empty()) reply_line = fmt::format("{:.3f} ms:", static_cast<double>(now) / emu::kMillisecond);
      reply_line += fmt::format(" {:02X}", b);
      last_byte = now;
    });
  }
  for (const auto& endpoint : endpoints) {
    if (endpoint->where().rfind("/dev/", 0) == 0) fmt::print("host link: {}\n", endpoint->where());
    else fmt::print("host link: tcp://{}\n", endpoint->where());
  }
  fmt::print("mode: {}{}\n", realtime ? "real time" : "as fast as possible", options.strict ? ", strict" : "");
  std::fflush(stdout);

  // Paced runs sleep to the microsecond: the kernel's default 50 us of timer slack
  // would come on top of every host round trip.
  if (realtime) ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  // A closed terminal ends the run as Ctrl-C does: the port and the pty link go with it.
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, on_signal);
  // As fast as possible: slices of virtual time, the endpoints served between them.
  constexpr Picoseconds kSlice = 500 * emu::kMicrosecond;
  const Picoseconds end = duration > 0 ? static_cast<Picoseconds>(duration * emu::kSecond) : ~Picoseconds{0};
  WallPacer pace(instrument.now());
  auto next_status = Clock::now();
  const bool status_on_terminal = ::isatty(STDOUT_FILENO) != 0;
  int result = 0;
  if (gdb_port >= 0) result = serve_gdb(instrument, endpoints, gdb_port, realtime, end);
  while (gdb_port < 0 && !g_stop && instrument.now() < end) {
    const Picoseconds until = std::min(end, realtime ? pace.run_to(instrument.now()) : instrument.now() + kSlice);
    if (until > instrument.now() && !instrument.run_until(until)) {
      fmt::print(stderr, "\nthe core stopped: {}\n", instrument.chip().cpu().halt_reason());
      result = 1;
      break;
    }
    for (const auto& endpoint : endpoints) endpoint->poll(instrument.now());
    if (realtime) pace.sleep(instrument, endpoints, end, status_interval > 0 ? next_status : Clock::time_point::max());
    if (status_interval > 0 && Clock::now() >= next_status) {
      // On a terminal the status line rewrites itself; into a file or a pipe, a line each.
      fmt::print("{}{}{}", status_on_terminal ? "\r\x1b[K" : "", instrument.status_line(), status_on_terminal ? "" : "\n");
      std::fflush(stdout);
      next_status += std::chrono::milliseconds(static_cast<int>(status_interval * 1000));
    }
  }
  if (!reply_line.empty()) fmt::print("{}\n", reply_line);
  fmt::print("\n{}\n", instrument.status_line());
  const auto& violations = instrument.diagnostics().violations();
  if (!violations.empty()) fmt::print(stderr, "{} violation(s) reported\n", violations.size());
  return result != 0 ? result : (instrument.diagnostics().fatal() ? 1 : 0);
}
