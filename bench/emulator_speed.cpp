// The virtual board's speed: virtual seconds per wall second (and per second of this
// process's CPU time, which other load on the machine disturbs less) for runs of the
// same virtual length: the sensor streaming with the host silent, then a strict host
// asking for raw frames back to back, then for smoothed frames back to back. Nothing
// is attached to the core (no profiler, tracer or debugger).
//   emulator_speed --elf build/firmware/acquisition_firmware.elf [--seconds S] [--cpi C] [--only RUN] [--per-byte]
// --only streaming|raw|smoothed runs just that one (for a profiler); --per-byte
// runs the serial links' per-byte model instead of the per-transfer one.
// --fingerprint prints, after the runs, a digest of every byte the chip sent to the
// host with its virtual time, and the core's retired instructions and idle time: two
// builds of the emulator that model the board alike print the same line.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <chrono>
#include <ctime>

#include "session.h"

namespace {

using emu::kMillisecond;
using emu::kSecond;
using emu::Picoseconds;
constexpr std::uint64_t kDataFrameBytes = 1037;

struct Speed {
  double wall = 0, cpu = 0;  // virtual seconds per wall / CPU second
  std::uint64_t frames = 0;
};

template <typename Run>
Speed measure(double seconds, Run&& run) {
  const auto wall0 = std::chrono::steady_clock::now();
  const std::clock_t cpu0 = std::clock();
  Speed s;
  s.frames = run();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  const double cpu = static_cast<double>(std::clock() - cpu0) / CLOCKS_PER_SEC;
  s.wall = seconds / wall;
  s.cpu = seconds / cpu;
  return s;
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"speed of the virtual board running the real image"};
  emu::InstrumentOptions options;
  double seconds = 5.0;
  app.add_option("--elf", options.elf, "firmware image")->required()->check(CLI::ExistingFile);
  app.add_option("--seconds", seconds, "virtual seconds per run");
  app.add_option("--cpi", options.chip.cycles_per_instruction, "core cycles per instruction");
  app.add_flag("--per-byte", [&](std::int64_t) { options.chip.serial_per_transfer = false; },
               "the serial links' per-byte model (every character an action)");
  std::string only;
  app.add_option("--only", only, "run only this one: streaming, raw or smoothed")
      ->check(CLI::IsMember({"streaming", "raw", "smoothed"}));
  bool fingerprint = false;
  app.add_flag("--fingerprint", fingerprint, "print a digest of the host bytes, their times and the core's work");
  CLI11_PARSE(app, argc, argv);
  const auto wanted = [&](const char* run) { return only.empty() || only == run; };
  const double cpi = options.chip.cycles_per_instruction;
  const auto length = static_cast<Picoseconds>(seconds * kSecond);

  bench::Session session(options);
  std::string error;
  if (!session.start(error)) {
    fmt::print(stderr, "{}\n", error);
    return 1;
  }
  std::optional<bench::HostFrame> identity;
  while (!identity && session.now() < 30 * kSecond)
    identity = session.ask(bench::kIdentity, {0x00}, bench::kIdentity, 50 * kMillisecond);
  if (!identity) {
    fmt::print(stderr, "no identity reply: {}\n", session.instrument().chip().cpu().halt_reason());
    return 1;
  }

  auto& link = session.link();
  std::uint64_t digest = 0xCBF29CE484222325u;  // FNV-1a over (byte, virtual time) pairs
  std::uint64_t bytes_sent = 0;
  const auto mix = [&digest](std::uint64_t value, unsigned octets) {
    for (unsigned i = 0; i < octets; ++i) {
      digest ^= (value >> (8 * i)) & 0xFFu;
      digest *= 0x100000001B3u;
    }
  };
  const auto digest_output = link.add_output([&](std::uint8_t b) {
    mix(b, 1);
    mix(session.now(), 8);
    ++bytes_sent;
  });
  Speed streaming, raw, smoothed;
  if (wanted("streaming"))
    streaming = measure(seconds, [&]() -> std::uint64_t {
      const auto before = session.instrument().status().frames_received;
      session.run_until(session.now() + length);
      return session.instrument().status().frames_received - before;
    });

  // A strict host: the next request as soon as the last byte of a data frame is in.
  const auto serve = [&](std::uint8_t type) {
    session.ask(bench::kSetDataType, {type, 0, 0, 0, 8}, bench::kSetDataType);
    session.parser().frames.clear();
    std::uint64_t bytes = 0;
    const auto counter = link.add_output([&](std::uint8_t) {
      if (++bytes % kDataFrameBytes == 0) link.send(bench::request(bench::kRequestFrame));
    });
    const Speed s = measure(seconds, [&] {
      link.send(bench::request(bench::kRequestFrame));
      session.run_until(session.now() + length);
      return bytes / kDataFrameBytes;
    });
    link.remove_output(counter);
    session.run_until(session.now() + 30 * kMillisecond);  // the last frame lands
    session.parser().frames.clear();
    return s;
  };
  if (wanted("raw")) raw = serve(0);
  if (wanted("smoothed")) smoothed = serve(2);

  link.remove_output(digest_output);
  fmt::print("emulator speed at {} cycle(s) per instruction, {:.0f} virtual s per run "
             "(virtual s per wall s; per CPU s of this process):\n", cpi, seconds);
  const auto line = [&](const char* what, const Speed& s, const char* unit) {
    fmt::print("  {:<44} {:7.2f}x wall  {:7.2f}x CPU  ({} {} in {:.0f} virtual s)\n", what, s.wall, s.cpu, s.frames,
               unit, seconds);
  };
  if (wanted("streaming")) line("sensor streaming, host silent (the idle run)", streaming, "frames received");
  if (wanted("raw")) line("serving raw frames back to back (type 0)", raw, "frames served");
  if (wanted("smoothed")) line("serving smoothed frames back to back (type 2)", smoothed, "frames served");
  if (cpi == 1.0 && only.empty())
    fmt::print("  goals at CPI 1 (wall): streaming >= 50x: {}; raw frames >= 20x: {}; smoothed frames >= 5x: {}\n",
               verdict(streaming.wall >= 50), verdict(raw.wall >= 20), verdict(smoothed.wall >= 5));
  if (fingerprint) {
    const auto& cpu = session.instrument().chip().cpu();
    fmt::print("  fingerprint: {} host bytes, digest {:016x}; {} instructions, {} ps idle, at {} ps\n", bytes_sent,
               digest, cpu.instructions(), cpu.idle_time(), session.now());
  }
  return 0;
}
