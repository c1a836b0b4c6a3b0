// The longest time the real image keeps interrupts masked (PRIMASK set), measured on
// the virtual board while the host polls the temperature every 25 ms and sensor frames
// stream back to back: the one-wire slots' masked parts must stay well under a host
// byte time (10.8 us), or a host byte is overrun.
//   interrupt_mask_bench --elf build/firmware/acquisition_firmware.elf [--cpi C] [--seconds S]
// Resolution: one translated block at each end (a few instructions).
#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <unicorn/arm.h>

#include <map>

#include "instrument.h"

namespace {

using emu::kMillisecond;
using emu::Picoseconds;

constexpr double kCoreMhz = 480.0;
constexpr double kHostByteUs = 10.0 * 1e6 / 923077.0;

const std::vector<std::uint8_t> kTemperatureRequest = {0x55, 0xAA, 0x54, 0x00, 0x01, 0x00, 0x00, 0x00};
const std::vector<std::uint8_t> kSetTime1ms = {0x55, 0xAA, 0x51, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"longest interrupt-masked stretch of the real image"};
  emu::InstrumentOptions options;
  double seconds = 4.0;
  app.add_option("--elf", options.elf, "firmware image")->required()->check(CLI::ExistingFile);
  app.add_option("--cpi", options.chip.cycles_per_instruction, "core cycles per instruction");
  app.add_option("--seconds", seconds, "virtual seconds of polling");
  CLI11_PARSE(app, argc, argv);
  const double cpi = options.chip.cycles_per_instruction;

  emu::Instrument instrument(options);
  std::string error;
  if (!instrument.start(error)) {
    fmt::print(stderr, "{}\n", error);
    return 1;
  }
  if (!instrument.run_until(3100 * kMillisecond)) return 1;

  auto& cpu = instrument.chip().cpu();
  bool masked = false;
  std::uint64_t masked_since = 0;
  std::uint32_t masked_at = 0;
  std::uint64_t sections = 0;
  std::map<std::uint32_t, std::uint64_t> longest_by_site;  // block that set the mask -> instructions
  cpu.block_observer = [&](std::uint32_t address, std::uint32_t) {
    if (cpu.current_exception() != 0) return;  // the fatal stop and handlers are not measured
    const bool now_masked = (cpu.reg(UC_ARM_REG_PRIMASK) & 1u) != 0;
    if (now_masked && !masked) {
      masked_since = cpu.instructions();
      masked_at = address;
      ++sections;
    } else if (!now_masked && masked) {
      auto& longest = longest_by_site[masked_at];
      longest = std::max(longest, cpu.instructions() - masked_since);
    }
    masked = now_masked;
  };

  auto& host = instrument.board().host;
  host.send(kSetTime1ms);
  const Picoseconds end = instrument.now() + static_cast<Picoseconds>(seconds * emu::kSecond);
  while (instrument.now() < end) {
    host.send(kTemperatureRequest);
    if (!instrument.run_until(instrument.now() + 25 * kMillisecond)) {
      fmt::print(stderr, "stopped: {}\n", cpu.halt_reason());
      return 1;
    }
    host.take_from_chip();
  }
  cpu.block_observer = nullptr;

  std::uint64_t longest = 0;
  for (const auto& [site, instructions] : longest_by_site) longest = std::max(longest, instructions);
  fmt::print("interrupts masked at CPI {}: {} sections in {} s of temperature polling every 25 ms\n", cpi, sections,
             seconds);
  for (const auto& [site, instructions] : longest_by_site) {
    fmt::print("  from {:<40} longest {:>5} instr {:>6.0f} cycles {:>6.2f} us\n", cpu.describe(site), instructions,
               static_cast<double>(instructions) * cpi, static_cast<double>(instructions) * cpi / kCoreMhz);
  }
  fmt::print("  longest: {:.0f} cycles, {:.2f} us ({:.0f} % of a host byte time, {:.1f} us)\n",
             static_cast<double>(longest) * cpi, static_cast<double>(longest) * cpi / kCoreMhz,
             100.0 * static_cast<double>(longest) * cpi / kCoreMhz / kHostByteUs, kHostByteUs);
  fmt::print("  host bytes overrun: {}, thermometer violations: {}\n",
             instrument.chip().usart1().counters().overruns, instrument.board().thermometer.violation_count());
  return 0;
}
