// Figures of the real image on the virtual board: exact retired instructions of the
// frame work, the host-byte interrupt and an idle loop pass; data frames per second
// for a host that requests back to back; stack high-water mark; the emulator's speed.
//   image_bench --elf build/firmware/acquisition_firmware.elf [--seconds S] [--cpi C]
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cmath>

#include "session.h"

namespace {

using bench::Bytes;
using bench::Profiler;
using bench::Session;
using emu::kMillisecond;
using emu::kSecond;
using emu::Picoseconds;
using Clock = std::chrono::steady_clock;

constexpr double kCoreHz = 480e6;
constexpr double kFramePeriodS = 11.2e-3;      // 1032 bytes on the sensor link
constexpr double kByteTimeS = 10.0 / 923077.0;  // 10.8 us
constexpr double kLineLimitFps = 923077.0 / (10.0 * (1037 + 8));  // data frame + request: 88.3/s
constexpr unsigned kUsart1Exception = 16 + 37;

double wall_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::vector<std::uint64_t> instructions_of(const std::vector<Profiler::Call>& calls,
                                           const std::function<bool(const Profiler::Call&)>& keep = nullptr) {
  std::vector<std::uint64_t> v;
  for (const auto& c : calls) {
    if (!keep || keep(c)) v.push_back(c.instructions);
  }
  return v;
}

void print_cost(const char* what, const bench::Summary& s, double cpi) {
  fmt::print("  {:<44} {:>9} instr  {:>9.0f} cycles  (min {}, max {}, {} calls)\n", what, s.typical,
             static_cast<double>(s.typical) * cpi, s.min, s.max, s.count);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"figures of the real image on the virtual board"};
  emu::InstrumentOptions options;
  double seconds = 5.0;
  app.add_option("--elf", options.elf, "firmware image")->required()->check(CLI::ExistingFile);
  app.add_option("--seconds", seconds, "virtual seconds per throughput and streaming run");
  app.add_option("--cpi", options.chip.cycles_per_instruction, "core cycles per instruction");
  CLI11_PARSE(app, argc, argv);
  const double cpi = options.chip.cycles_per_instruction;

  Session session(options);
  std::string error;
  if (!session.start(error)) {
    fmt::print(stderr, "{}\n", error);
    return 1;
  }
  session.paint_stack();
  Profiler profiler(session.instrument());
  struct Probe {
    const char* label;
    const char* symbol;
    unsigned exception;
  };
  const Probe probes[] = {
      {"average", "_Z14Average_UpdateSt4spanIKtLj515EE", 0},
      {"moving", "_Z21Moving_Average_UpdateSt4spanIKtLj515EE", 0},
      {"sgi", "_Z3sgiSt4spanIKtLj515EES_ItLj515EE", 0},
      {"send", "_Z9Send_DatahPKht.part.0", 0},
      {"pack", "_Z18VORN_Protocol_PackhtPKhPh", 0},
      {"pass", "_Z16mymain_loop_passv", 0},
      {"temperature", "_Z22DS18B20_GetTemperaturev", 0},
      {"usart1_irq", "USART1_IRQHandler", kUsart1Exception},
  };
  for (const auto& p : probes) {
    if (!profiler.watch(p.label, p.symbol, p.exception)) {
      fmt::print(stderr, "the image has no symbol {}\n", p.symbol);
      return 1;
    }
  }

  // Boot: ask for the identity every 50 ms of virtual time until it comes.
  const auto boot_wall_start = Clock::now();
  std::optional<bench::HostFrame> identity;
  while (!identity && session.now() < 30 * kSecond) identity = session.ask(bench::kIdentity, {0x00}, bench::kIdentity, 50 * kMillisecond);
  if (!identity) {
    fmt::print(stderr, "no identity reply: {}\n", session.instrument().chip().cpu().halt_reason());
    return 1;
  }
  const double boot_wall = wall_since(boot_wall_start);
  const double boot_virtual = static_cast<double>(session.now()) / kSecond;
  // A block of 8 frames, so that every frame goes through the whole block average.
  session.ask(bench::kSetDataType, {0, 0, 0, 0, 8}, bench::kSetDataType);

  // The sensor streams, the host is silent.
  profiler.clear();
  auto wall = Clock::now();
  const auto frames_before = session.instrument().status().frames_received;
  Picoseconds start = session.now();
  if (!session.run_until(start + static_cast<Picoseconds>(seconds * kSecond))) return 1;
  const double stream_speed = seconds / wall_since(wall);
  const auto frames_streamed = session.instrument().status().frames_received - frames_before;
  const auto idle_pass = bench::summarize(instructions_of(profiler.calls("pass")));
  const auto average = bench::summarize(instructions_of(profiler.calls("average")));
  const auto moving = bench::summarize(instructions_of(profiler.calls("moving")));

  // Back-to-back data requests for each data type.
  fmt::print("data frames to a host that requests back to back ({:.0f} virtual s each):\n", seconds);
  double serve_virtual = 0, serve_wall = 0;
  profiler.clear();
  std::vector<double> ratios;
  for (std::uint8_t type = 0; type <= 4; ++type) {
    session.ask(bench::kSetDataType, {type, 0, 0, 0, 8}, bench::kSetDataType);
    std::uint64_t served = 0;
    session.on_frame = [&](const bench::HostFrame& f) {
      if (f.command == bench::kRequestFrame && f.payload.size() == bench::kDataPayloadBytes) {
        ++served;
        session.link().send(bench::request(bench::kRequestFrame));
      }
    };
    session.parser().frames.clear();
    wall = Clock::now();
    start = session.now();
    session.link().send(bench::request(bench::kRequestFrame));
    if (!session.run_until(start + static_cast<Picoseconds>(seconds * kSecond))) return 1;
    serve_wall += wall_since(wall);
    serve_virtual += seconds;
    session.on_frame = nullptr;
    session.run_until(session.now() + 30 * kMillisecond);  // the last frame lands
    session.parser().frames.clear();
    const double fps = static_cast<double>(served) / seconds;
    ratios.push_back(fps / kLineLimitFps);
    fmt::print("  type {}: {:7.2f} frames/s  {:6.2f} % of the line limit ({:.1f}/s)\n", type, fps,
               100.0 * fps / kLineLimitFps, kLineLimitFps);
  }
  const auto sgi = bench::summarize(instructions_of(profiler.calls("sgi")));
  const auto send = bench::summarize(
      instructions_of(profiler.calls("send"), [](const Profiler::Call& c) { return c.r2 == bench::kDataPayloadBytes; }));
  const auto pack = bench::summarize(
      instructions_of(profiler.calls("pack"), [](const Profiler::Call& c) { return c.r1 == bench::kDataPayloadBytes; }));
  const auto byte_irq = bench::summarize(instructions_of(profiler.calls("usart1_irq")));

  // One temperature reading.
  profiler.clear();
  session.ask(bench::kTemperature, {0x00}, bench::kTemperature);
  const auto& readings = profiler.calls("temperature");
  const double reading_ms = readings.empty() ? NAN : static_cast<double>(readings.back().duration) / kMillisecond;
  const std::uint64_t reading_instr = readings.empty() ? 0 : readings.back().instructions;

  fmt::print("\nretired instructions on the real image (cycles at {} cycle(s) per instruction):\n", cpi);
  print_cost("Average_Update (block of 8)", average, cpi);
  print_cost("Moving_Average_Update", moving, cpi);
  const double averaging_cycles = static_cast<double>(average.max + moving.max) * cpi;
  fmt::print("  {:<44} {:>9} instr  {:>9.0f} cycles  = {:.2f} % of a frame period (11.2 ms; goal <= 2 %)\n",
             "one frame's averaging (worst case)", average.max + moving.max, averaging_cycles,
             100.0 * averaging_cycles / (kFramePeriodS * kCoreHz));
  print_cost("sgi (515 values)", sgi, cpi);
  fmt::print("  {:<44} {:>28.2f} % of a frame period\n", "", 100.0 * static_cast<double>(sgi.max) * cpi /
                                                                    (kFramePeriodS * kCoreHz));
  print_cost("Send_Data of 1030 bytes (pack, CRC, start)", send, cpi);
  print_cost("  of which VORN_Protocol_Pack", pack, cpi);
  fmt::print("  {:<44} {:>28.2f} % of a frame period\n", "", 100.0 * static_cast<double>(send.max) * cpi /
                                                                    (kFramePeriodS * kCoreHz));
  print_cost("host byte: USART1_IRQHandler entry to return", byte_irq, cpi);
  fmt::print("  {:<44} {:>28.2f} % of the 10.8 us byte time; goal <= 300 cycles: {}\n", "",
             100.0 * static_cast<double>(byte_irq.max) * cpi / (kByteTimeS * kCoreHz),
             static_cast<double>(byte_irq.max) * cpi <= 300 ? "met" : "MISSED");
  print_cost("idle loop pass (mymain_loop_pass)", idle_pass, cpi);
  fmt::print("  {:<44} {:>9.3f} ms  ({} instructions; mostly waiting on the one-wire line)\n",
             "one temperature reading", reading_ms, reading_instr);

  fmt::print("\nstack high-water mark: {} bytes of {} reserved (_Min_Stack_Size); heap touched: {} bytes\n",
             session.stack_high_water_bytes(), session.stack_reserved_bytes(), session.heap_used_bytes());
  fmt::print("\nemulator speed:\n");
  fmt::print("  boot to the first reply:     {:.3f} s wall ({:.3f} s virtual: the 2 s power-up wait skipped)\n",
             boot_wall, boot_virtual);
  fmt::print("  sensor streaming:            {:.2f}x real time ({} frames in {:.0f} virtual s; goal >= 1.0x)\n",
             stream_speed, frames_streamed, seconds);
  fmt::print("  serving frames back to back: {:.2f}x real time\n", serve_virtual / serve_wall);
  return 0;
}
