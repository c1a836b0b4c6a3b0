// Figures of the real image on the virtual board: exact retired instructions of the
// frame work, the interrupt handlers and an idle loop pass; data frames per second for
// a strict request/reply host and for one that pipelines its requests; request-to-
// first-byte latency, of the strict host's requests and of requests placed at small
// steps across each sensor frame's completion (where the worst case lies); the longest
// chain of same-priority handlers; stack high-water mark; the emulator's speed. Each
// goal is printed with "met" or "MISSED".
//   image_bench --elf build/firmware/acquisition_firmware.elf [--seconds S] [--cpi C]
//               [--placement-step-us U] [--placement-window-us FROM TO] [--placement-detail]
//               [--latency-only]
// The placement window defaults to -25 x CPI to +100 x CPI us around the completion.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <string_view>
#include <vector>

#include "request_placement.h"
#include "session.h"

namespace {

std::vector<std::string_view> split_alternatives(std::string_view symbols) {
  std::vector<std::string_view> out;
  for (std::size_t begin = 0;;) {
    const std::size_t bar = symbols.find('|', begin);
    out.push_back(symbols.substr(begin, bar == std::string_view::npos ? std::string_view::npos : bar - begin));
    if (bar == std::string_view::npos) return out;
    begin = bar + 1;
  }
}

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
constexpr double kTransmitCeilingFps = 923077.0 / (10.0 * 1037);  // data frames back to back: 89.0/s
constexpr std::size_t kDataFrameBytes = 1037;
constexpr std::size_t kRequestBytes = 8;
// The pipelining host sends its next request when this many bytes of the frame are still to
// come: the 8-byte request is in about 8 byte times before the frame ends, while the
// chip's transmit DMA is still running.
constexpr std::size_t kPipelineLeadBytes = 16;
constexpr double kPipelinedGoal = 0.999;  // of the transmit ceiling
// Request to first byte: worst <= 60 us and median <= 20 us at CPI 3 (and below); worst
// <= 100 us at CPI 5.
constexpr double kWorstLatencyGoalAt3S = 60e-6, kWorstLatencyGoalAt5S = 100e-6, kMedianLatencyGoalAt3S = 20e-6;
// Exception numbers (16 + IRQ): the three application interrupts share one priority.
constexpr unsigned kExti0Exception = 16 + 6, kDma1Stream0Exception = 16 + 11, kUsart1Exception = 16 + 37;
// Exception entry, tail-chain and return cycles as the virtual core charges them (times the CPI).
constexpr double kEntryCycles = 12, kTailChainCycles = 6, kReturnCycles = 10;

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

// Request-to-first-byte latency of a strict host: from the end of each request's last
// byte at the chip to the start of the first byte the chip sends after it.
std::vector<double> request_latencies_s(const emu::HostLink& link, Picoseconds from, Picoseconds to) {
  std::vector<Picoseconds> request_ends;
  std::size_t in_request = 0;
  for (const auto& b : link.to_chip()) {
    if (b.time < from || b.time > to) continue;
    if (++in_request == kRequestBytes) {
      request_ends.push_back(b.time);
      in_request = 0;
    }
  }
  const auto& out = link.from_chip();
  const auto chip_byte = static_cast<Picoseconds>(kByteTimeS * 1e12);
  std::vector<double> latencies;
  for (const Picoseconds end : request_ends) {
    const auto first = std::upper_bound(out.begin(), out.end(), end,
                                        [](Picoseconds t, const emu::TimedByte& b) { return t < b.time; });
    if (first == out.end()) continue;
    latencies.push_back(static_cast<double>(first->time - chip_byte - end) / 1e12);
  }
  return latencies;
}

double wall_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Gate interrupts, told apart by whether they restarted a torn reception (the abort
// ran inside them).
struct GateCalls {
  std::vector<std::uint64_t> opening, restarting;
};
void split_gate_calls(const std::vector<Profiler::Call>& gates, const std::vector<Profiler::Call>& aborts,
                      GateCalls& out) {
  for (const auto& gate : gates) {
    const bool restarted = std::any_of(aborts.begin(), aborts.end(), [&gate](const Profiler::Call& abort) {
      return abort.start >= gate.start && abort.start <= gate.start + gate.duration;
    });
    (restarted ? out.restarting : out.opening).push_back(gate.instructions);
  }
}

std::vector<std::uint64_t> instructions_of(const std::vector<Profiler::Call>& calls,
                                           const std::function<bool(const Profiler::Call&)>& keep = nullptr) {
  std::vector<std::uint64_t> v;
  for (const auto& c : calls) {
    if (!keep || keep(c)) v.push_back(c.instructions);
  }
  return v;
}

// The instructions of `calls` summed over each interval between successive `marks`
// (a frame's averaging steps between its begin and the next one's, a data frame's
// smoothing chunks within it).
std::vector<std::uint64_t> summed_between(const std::vector<Profiler::Call>& calls,
                                          const std::vector<Profiler::Call>& marks) {
  std::vector<std::uint64_t> sums;
  for (std::size_t i = 0; i < marks.size(); ++i) {
    const Picoseconds from = marks[i].start;
    const Picoseconds to = i + 1 < marks.size() ? marks[i + 1].start : ~Picoseconds{0};
    std::uint64_t sum = 0;
    for (const auto& c : calls)
      if (c.start >= from && c.start < to) sum += c.instructions;
    if (sum != 0) sums.push_back(sum);
  }
  return sums;
}

struct PlacedLatency {
  double worst_s = 0, median_s = 0;
  double worst_offset_s = 0;  // where the worst request ended, from the frame's completion
  std::size_t placed = 0, unanswered = 0;
};

// Requests placed at `step` across [from, to] around the completion of successive
// sensor frames, one request per frame, each answered before the next.
PlacedLatency placed_latency(bench::RequestPlacer& placer, const Bytes& request, std::uint8_t reply_command,
                             std::int64_t from, std::int64_t to, std::int64_t step, bool detail) {
  PlacedLatency result;
  std::vector<double> latencies;
  for (const std::int64_t offset : bench::offsets(from, to, step)) {
    const auto placed = placer.place(request, reply_command, offset);
    ++result.placed;
    if (!placed) {
      ++result.unanswered;
      continue;
    }
    const double latency = static_cast<double>(placed->latency) / 1e12;
    if (detail) fmt::print("    {:+8.1f} us: {:6.1f} us\n", static_cast<double>(placed->offset) / 1e6, latency * 1e6);
    if (latency > result.worst_s) {
      result.worst_s = latency;
      result.worst_offset_s = static_cast<double>(placed->offset) / 1e12;
    }
    latencies.push_back(latency);
  }
  if (!latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    result.median_s = latencies[latencies.size() / 2];
  }
  return result;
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
  double placement_step_us = 1.0;
  app.add_option("--placement-step-us", placement_step_us, "step of the placed requests")->check(CLI::PositiveNumber);
  std::vector<double> placement_window_us;
  app.add_option("--placement-window-us", placement_window_us, "FROM TO around each frame's completion")
      ->expected(2);
  bool detail = false;
  app.add_flag("--placement-detail", detail, "print every placed request's latency");
  bool latency_only = false;
  app.add_flag("--latency-only", latency_only, "only the placed requests' latency");
  CLI11_PARSE(app, argc, argv);
  const double cpi = options.chip.cycles_per_instruction;
  if (placement_window_us.empty()) placement_window_us = {-25.0 * cpi, 100.0 * cpi};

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
      // A taken frame's averaging: decided at once, its values in steps.
      {"averaging_begin", "_ZN13frame_service15begin_averagingEv", 0},
      {"average", "_ZN14frame_averages12block_valuesESt4spanIKtLj515EEjj", 0},
      {"moving", "_ZN14frame_averages13moving_valuesESt4spanIKtLj515EEjj", 0},
      {"sgi", "_Z10sgi_valuesSt4spanIKtLj515EES_ItLj515EEjj", 0},
      // A data frame: header, values (copied, or smoothed a chunk at a time), start, CRC.
      {"data_frame", "_ZN13frame_service12_GLOBAL__N_111send_valuesEhSt4spanIKhLj4294967295EEh", 0},
      {"crc", "_ZN4vorn9write_crcEtPh", 0},
      {"pass", "_Z16mymain_loop_passv", 0},
      {"temperature", "_Z22DS18B20_GetTemperaturev", 0},
      {"usart1_irq", "USART1_IRQHandler", kUsart1Exception},
      {"gate_irq", "EXTI0_IRQHandler", kExti0Exception},
      {"frame_irq", "DMA1_Stream0_IRQHandler", kDma1Stream0Exception},
      {"gate_restart", "HAL_UART_AbortReceive", 0},  // only the gate aborts a sensor reception
  };
  for (const auto& p : probes) {
    // "a|b": the first of the symbols the image has.
    bool watched = false;
    for (const std::string_view symbol : split_alternatives(p.symbol))
      if (!watched) watched = profiler.watch(p.label, std::string(symbol), p.exception);
    if (!watched) {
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

  // The strict host's figures join in when it has run (not with --latency-only).
  const auto print_placed_latency = [&](std::optional<double> strict_median_s, double strict_worst_s) {
    const auto ps = [](double us) { return static_cast<std::int64_t>(std::llround(us * emu::kMicrosecond)); };
    const std::int64_t from = ps(placement_window_us[0]), to = ps(placement_window_us[1]);
    const std::int64_t step = ps(placement_step_us);
    fmt::print("request to first byte, requests placed at {} us steps from {} to {} us around each sensor frame's"
               " completion\n(end of the request's last stop bit on PA10 to the next start bit on PA9):\n",
               placement_step_us, placement_window_us[0], placement_window_us[1]);
    bench::RequestPlacer placer(session);
    double worst_014 = 0, worst_23 = 0;
    bool answered = true;
    for (const std::uint8_t command : {bench::kRequestFrame, bench::kRequestFrameWithState}) {
      for (std::uint8_t type = 0; type <= 4; ++type) {
        session.ask(bench::kSetDataType, {type, 0, 0, 0, 8}, bench::kSetDataType);
        const PlacedLatency l = placed_latency(placer, bench::request(command), command, from, to, step, detail);
        (type == 2 || type == 3 ? worst_23 : worst_014) = std::max(type == 2 || type == 3 ? worst_23 : worst_014,
                                                                   l.worst_s);
        answered = answered && l.unanswered == 0;
        fmt::print("  type {} {:<22} worst {:6.1f} us (request ending {:+6.1f} us from the completion), median {:5.1f}"
                   " us; {} placed{}\n",
                   type, command == bench::kRequestFrame ? "frame (0x61):" : "frame with state (0x64):",
                   l.worst_s * 1e6, l.worst_offset_s * 1e6, l.median_s * 1e6, l.placed,
                   l.unanswered == 0 ? "" : fmt::format(", {} UNANSWERED", l.unanswered));
      }
    }
    const double worst = std::max({worst_014, worst_23, strict_worst_s});
    fmt::print("  worst: types 0, 1, 4 {:.1f} us, types 2, 3 {:.1f} us", worst_014 * 1e6, worst_23 * 1e6);
    if (strict_median_s)
      fmt::print("; strict host's worst {:.1f} us, median {:.1f} us", strict_worst_s * 1e6, *strict_median_s * 1e6);
    fmt::print("\n");
    const bool at_3 = cpi <= 3.0;
    const double worst_goal = at_3 ? kWorstLatencyGoalAt3S : kWorstLatencyGoalAt5S;
    fmt::print("  goal worst request to first byte <= {:.0f} us (every type, both requests; {} us at CPI 3, {} us at"
               " CPI 5): {}\n",
               worst_goal * 1e6, kWorstLatencyGoalAt3S * 1e6, kWorstLatencyGoalAt5S * 1e6,
               verdict(answered && worst <= worst_goal));
    if (at_3 && strict_median_s)
      fmt::print("  goal median request to first byte <= {:.0f} us (strict host, every type): {}\n",
                 kMedianLatencyGoalAt3S * 1e6, verdict(*strict_median_s <= kMedianLatencyGoalAt3S));
  };
  if (latency_only) {
    print_placed_latency(std::nullopt, 0.0);
    return 0;
  }

  // The sensor streams, the host is silent.
  profiler.clear();
  auto wall = Clock::now();
  const auto frames_before = session.instrument().status().frames_received;
  Picoseconds start = session.now();
  if (!session.run_until(start + static_cast<Picoseconds>(seconds * kSecond))) return 1;
  const double stream_speed = seconds / wall_since(wall);
  const auto frames_streamed = session.instrument().status().frames_received - frames_before;
  const auto idle_pass = bench::summarize(instructions_of(profiler.calls("pass")));
  const auto averaging_begin = bench::summarize(instructions_of(profiler.calls("averaging_begin")));
  const auto average = bench::summarize(summed_between(profiler.calls("average"), profiler.calls("averaging_begin")));
  const auto moving = bench::summarize(summed_between(profiler.calls("moving"), profiler.calls("averaging_begin")));
  const auto stream_gate = instructions_of(profiler.calls("gate_irq"));
  const auto stream_frame = instructions_of(profiler.calls("frame_irq"));
  GateCalls gate_paths;
  split_gate_calls(profiler.calls("gate_irq"), profiler.calls("gate_restart"), gate_paths);

  // Back-to-back data requests for each data type: a strict host asks for the next
  // frame once the last has arrived; a pipelining host asks during its last bytes.
  fmt::print("data frames, {:.0f} virtual s per type, at {} cycle(s) per instruction:\n", seconds, cpi);
  profiler.clear();
  std::vector<double> serve_speed(5);
  bool strict_met = true, pipelined_met = true;
  double strict_median_s = 0, strict_worst_s = 0;  // over the types: the largest median, the worst
  for (std::uint8_t type = 0; type <= 4; ++type) {
    session.ask(bench::kSetDataType, {type, 0, 0, 0, 8}, bench::kSetDataType);
    for (const bool pipelined : {false, true}) {
      std::uint64_t served = 0;
      std::size_t frame_bytes = 0;
      session.on_frame = [&](const bench::HostFrame& f) {
        if (f.command != bench::kRequestFrame || f.payload.size() != bench::kDataPayloadBytes) return;
        ++served;
        frame_bytes = 0;
        if (!pipelined) session.link().send(bench::request(bench::kRequestFrame));
      };
      const auto counter = session.link().add_output([&](std::uint8_t) {
        if (pipelined && ++frame_bytes == kDataFrameBytes - kPipelineLeadBytes)
          session.link().send(bench::request(bench::kRequestFrame));
      });
      session.parser().frames.clear();
      wall = Clock::now();
      start = session.now();
      session.link().send(bench::request(bench::kRequestFrame));
      const Picoseconds end = start + static_cast<Picoseconds>(seconds * kSecond);
      if (!session.run_until(end)) return 1;
      if (!pipelined) serve_speed[type] = seconds / wall_since(wall);
      session.on_frame = nullptr;
      session.link().remove_output(counter);
      session.run_until(session.now() + 30 * kMillisecond);  // the last frame lands
      session.parser().frames.clear();
      const double fps = static_cast<double>(served) / seconds;
      if (pipelined) {
        pipelined_met = pipelined_met && fps >= kPipelinedGoal * kTransmitCeilingFps;
        fmt::print("  type {} pipelined host: {:7.2f} frames/s  {:6.2f} % of the transmit ceiling ({:.2f}/s)\n", type,
                   fps, 100.0 * fps / kTransmitCeilingFps, kTransmitCeilingFps);
        continue;
      }
      strict_met = strict_met && fps >= 0.99 * kLineLimitFps;
      auto latencies = request_latencies_s(session.link(), start, end);
      std::sort(latencies.begin(), latencies.end());
      const double worst = latencies.empty() ? NAN : latencies.back();
      const double median = latencies.empty() ? NAN : latencies[latencies.size() / 2];
      strict_median_s = std::max(strict_median_s, median);
      strict_worst_s = std::max(strict_worst_s, worst);
      fmt::print("  type {} strict host:    {:7.2f} frames/s  {:6.2f} % of the line limit ({:.2f}/s); request to first"
                 " byte {:.1f} us median, {:.1f} us worst\n",
                 type, fps, 100.0 * fps / kLineLimitFps, kLineLimitFps, median * 1e6, worst * 1e6);
    }
  }
  fmt::print("  goal strict host >= 99 % of the line limit, every type: {}\n", verdict(strict_met));
  fmt::print("  goal pipelined host >= {:.1f} % of the transmit ceiling, every type: {}\n", 100 * kPipelinedGoal,
             verdict(pipelined_met));
  const auto sgi = bench::summarize(summed_between(profiler.calls("sgi"), profiler.calls("data_frame")));
  const auto is_plain_data_frame = [](const Profiler::Call& c) { return c.r0 == bench::kRequestFrame && c.r2 == 0; };
  const auto data_frame = bench::summarize(instructions_of(profiler.calls("data_frame"), is_plain_data_frame));
  const auto crc = bench::summarize(
      instructions_of(profiler.calls("crc"), [](const Profiler::Call& c) { return c.r0 == bench::kDataPayloadBytes; }));
  const auto byte_irq = bench::summarize(instructions_of(profiler.calls("usart1_irq")));
  // The gate and the frame completion ran while streaming and serving: take both runs.
  auto gate_calls = instructions_of(profiler.calls("gate_irq"));
  auto frame_calls = instructions_of(profiler.calls("frame_irq"));
  gate_calls.insert(gate_calls.end(), stream_gate.begin(), stream_gate.end());
  frame_calls.insert(frame_calls.end(), stream_frame.begin(), stream_frame.end());
  const auto gate_irq = bench::summarize(gate_calls);
  const auto frame_irq = bench::summarize(frame_calls);
  split_gate_calls(profiler.calls("gate_irq"), profiler.calls("gate_restart"), gate_paths);
  const auto gate_opening = bench::summarize(gate_paths.opening);
  const auto gate_restarting = bench::summarize(gate_paths.restarting);

  fmt::print("\n");
  print_placed_latency(strict_median_s, strict_worst_s);

  // One temperature reading.
  profiler.clear();
  session.ask(bench::kTemperature, {0x00}, bench::kTemperature);
  const auto& readings = profiler.calls("temperature");
  const double reading_ms = readings.empty() ? NAN : static_cast<double>(readings.back().duration) / kMillisecond;
  const std::uint64_t reading_instr = readings.empty() ? 0 : readings.back().instructions;

  fmt::print("\nretired instructions on the real image (cycles at {} cycle(s) per instruction):\n", cpi);
  print_cost("averaging begun (counters, provenance)", averaging_begin, cpi);
  print_cost("block average's values (block of 8, 5 steps)", average, cpi);
  print_cost("moving average's values (5 steps)", moving, cpi);
  const std::uint64_t averaging = averaging_begin.max + average.max + moving.max;
  const double averaging_cycles = static_cast<double>(averaging) * cpi;
  const double averaging_share = averaging_cycles / (kFramePeriodS * kCoreHz);
  fmt::print("  {:<44} {:>9} instr  {:>9.0f} cycles  = {:.2f} % of a frame period (11.2 ms); goal <= 2 %: {}\n",
             "one frame's averaging (worst case)", averaging, averaging_cycles, 100.0 * averaging_share,
             verdict(averaging_share <= 0.02));
  print_cost("smoothing of a data frame (sgi_values)", sgi, cpi);
  fmt::print("  {:<44} {:>28.2f} % of a frame period\n", "", 100.0 * static_cast<double>(sgi.max) * cpi /
                                                                    (kFramePeriodS * kCoreHz));
  print_cost("data frame of 1030 bytes (header, copy, start, CRC)", data_frame, cpi);
  print_cost("  of which the CRC, after the start", crc, cpi);
  fmt::print("  {:<44} {:>28.2f} % of a frame period\n", "", 100.0 * static_cast<double>(data_frame.max) * cpi /
                                                                    (kFramePeriodS * kCoreHz));
  print_cost("host byte: USART1_IRQHandler entry to return", byte_irq, cpi);
  fmt::print("  {:<44} {:>28.2f} % of the 10.8 us byte time; goal <= 300 cycles: {}\n", "",
             100.0 * static_cast<double>(byte_irq.max) * cpi / (kByteTimeS * kCoreHz),
             static_cast<double>(byte_irq.max) * cpi <= 300 ? "met" : "MISSED");
  print_cost("frame gate: EXTI0_IRQHandler", gate_irq, cpi);
  print_cost("frame completion: DMA1_Stream0_IRQHandler", frame_irq, cpi);
  fmt::print("  {:<44} {:>9} instr (max; {} calls); restarting a torn reception {} instr (max; {} calls)\n",
             "  of which opening the gate", gate_opening.max, gate_opening.count, gate_restarting.max,
             gate_restarting.count);
  // Handlers pending together run back to back: one entry, a tail-chain to each next
  // one, one return. A gate that restarts a reception found it partly filled, and a
  // completion is pending only for a reception with all its bytes in (the stream then
  // stands at NDTR 0 until the completion re-arms it), so the restart never shares a
  // chain with a completion. The bound below adds the three worst handlers anyway.
  const auto chain_of = [cpi](std::uint64_t instructions, int handlers) {
    return (static_cast<double>(instructions) + kEntryCycles + (handlers - 1) * kTailChainCycles + kReturnCycles) *
           cpi;
  };
  const double opening_chain = chain_of(gate_opening.max + frame_irq.max + byte_irq.max, 3);
  const double restarting_chain = chain_of(gate_restarting.max + byte_irq.max, 2);
  const double chain_cycles = std::max(opening_chain, restarting_chain);
  const double chain_share = chain_cycles / (kByteTimeS * kCoreHz);
  const double bound_cycles = chain_of(gate_irq.max + frame_irq.max + byte_irq.max, 3);
  fmt::print("  {:<44} {:>9.0f} cycles = {:.1f} % of a host byte time (10.8 us); goal <= 50 %: {}\n",
             "longest chain gate + frame + host byte", chain_cycles, 100.0 * chain_share, verdict(chain_share <= 0.5));
  fmt::print("  {:<44} (gate opening + frame + byte {:.0f}, gate restarting + byte {:.0f} cycles; entry {:.0f} +\n"
             "  {:<44}  tail-chains {:.0f} each + return {:.0f} cycles at CPI 1)\n",
             "", opening_chain, restarting_chain, kEntryCycles, "", kTailChainCycles, kReturnCycles);
  fmt::print("  {:<44} {:>9.0f} cycles = {:.1f} % of a host byte time (the three worst handlers added)\n",
             "bound: worst gate + worst frame + host byte", bound_cycles, 100.0 * bound_cycles / (kByteTimeS * kCoreHz));
  print_cost("idle loop pass (mymain_loop_pass)", idle_pass, cpi);
  fmt::print("  {:<44} {:>9.3f} ms  ({} instructions; mostly waiting on the one-wire line)\n",
             "one temperature reading", reading_ms, reading_instr);

  fmt::print("\nstack high-water mark (sampled; the computed worst case is printed by stack_usage.py): {} bytes of {} reserved (_Min_Stack_Size); heap touched: {} bytes\n",
             session.stack_high_water_bytes(), session.stack_reserved_bytes(), session.heap_used_bytes());
  fmt::print("\nemulator speed with the profiler attached (emulator_speed prints the goals, nothing attached):\n");
  fmt::print("  boot to the first reply:     {:.3f} s wall ({:.3f} s virtual: the 2 s power-up wait skipped)\n",
             boot_wall, boot_virtual);
  fmt::print("  sensor streaming:            {:.2f}x real time ({} frames in {:.0f} virtual s)\n",
             stream_speed, frames_streamed, seconds);
  const char* type_names[] = {"raw", "average", "raw smoothed", "average smoothed", "moving average"};
  for (std::size_t type = 0; type < serve_speed.size(); ++type)
    fmt::print("  serving type {} ({}) back to back: {:.2f}x real time\n", type, type_names[type], serve_speed[type]);
  return 0;
}
