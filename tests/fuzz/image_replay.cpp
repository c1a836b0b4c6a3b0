// Replays fuzz inputs through the real image on the virtual board, since the host
// stand-in the fuzzer runs is not the image: the core's own timing, the USART and DMA
// models, the sensor streaming frames, the thermometer and strict checking of what the
// firmware does to the chip.
//
// Each input gets a fresh board, booted until the firmware answers. Byte 0 picks the
// pace, the rest goes to the chip:
//   even  back to back at the line rate;
//   odd   one byte every 200 us, as a host that writes byte by byte.
// Afterwards a well-formed identity request, sent at the same pace every 50 ms, must be
// answered with the identity within 20 s of virtual time (enough for an exposure
// adjustment the input may have started: each of its steps waits 1 s with the host
// shut out). A violation stops the board in strict mode and fails the input too.
//   fuzz_image_replay --elf ELF [--prefix P] CORPUS_DIR_OR_FILE...
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "instrument.h"

namespace fs = std::filesystem;

namespace {

using emu::kMillisecond;
using emu::kSecond;
using emu::Picoseconds;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kMaxHostBytes = 4096;  // as the fuzz target
constexpr Picoseconds kSlowPace = 200 * emu::kMicrosecond;
constexpr Picoseconds kBootLimit = 10 * kSecond;
constexpr Picoseconds kRetryEvery = 50 * kMillisecond;
constexpr Picoseconds kAnswerLimit = 20 * kSecond;

const Bytes kIdentityRequest = {0x55, 0xAA, 0x50, 0x00, 0x01, 0x00, 0x00, 0x00};
const Bytes kIdentityReply = {0x55, 0xAA, 0x50, 0x00, 0x08, 'Q', 'Z', '7', '-', '1', '6', '9', '9', 0x2E, 0x8C};

enum class Pace { LineRate, Slow };

struct Outcome {
  bool booted = false;
  bool stopped = false;            // the core stopped: a violation in strict mode, or a fault
  std::string why;
  std::uint64_t replies_during_input = 0;
  int identity_attempts = 0;       // 0: never answered
  double answered_after_ms = 0;    // from the end of the input
};

class Replay {
 public:
  explicit Replay(const std::string& elf) {
    emu::InstrumentOptions o;
    o.elf = elf;
    o.strict = true;
    instrument_ = std::make_unique<emu::Instrument>(std::move(o));
    instrument_->diagnostics().set_report_stream(nullptr);
  }

  Outcome run(const Bytes& input) {
    Outcome out;
    std::string error;
    if (!instrument_->start(error)) {
      out.why = error;
      return out;
    }
    link().add_output([this](std::uint8_t b) { received_.push_back(b); });
    out.booted = boot();
    if (!out.booted) return stopped_or(out, "no identity reply after boot");
    const Pace pace = (input[0] & 1u) != 0 ? Pace::Slow : Pace::LineRate;
    const Bytes bytes(input.begin() + 1, input.begin() + static_cast<std::ptrdiff_t>(std::min(input.size(), kMaxHostBytes + 1)));
    const std::uint64_t replies_before = instrument_->status().replies_sent;
    const Picoseconds input_end = send(bytes, pace);
    if (!run_until(input_end + 30 * kMillisecond)) return stopped_or(out, "");
    out.replies_during_input = instrument_->status().replies_sent - replies_before;
    for (int attempt = 1; instrument_->now() < input_end + kAnswerLimit; ++attempt) {
      received_.clear();
      const Picoseconds next = send(kIdentityRequest, pace) + kRetryEvery;
      while (instrument_->now() < next) {
        if (!run_until(std::min(next, instrument_->now() + emu::kMillisecond))) return stopped_or(out, "");
        if (answered()) {
          out.identity_attempts = attempt;
          out.answered_after_ms = static_cast<double>(instrument_->now() - input_end) / kMillisecond;
          return out;
        }
      }
    }
    return out;
  }

 private:
  emu::HostLink& link() { return instrument_->board().host; }

  bool run_until(Picoseconds t) { return instrument_->run_until(t); }

  bool boot() {
    while (instrument_->now() < kBootLimit) {
      received_.clear();
      const Picoseconds next = send(kIdentityRequest, Pace::LineRate) + kRetryEvery;
      if (!run_until(next)) return false;
      if (answered()) return run_until(instrument_->now() + 30 * kMillisecond);
    }
    return false;
  }

  // Queues the bytes at the pace; returns the virtual time the last one has gone out.
  Picoseconds send(const Bytes& bytes, Pace pace) {
    const Picoseconds now = instrument_->now();
    if (pace == Pace::LineRate) {
      link().send(bytes);
      return now + static_cast<Picoseconds>(bytes.size()) * link().byte_time();
    }
    for (std::size_t i = 0; i < bytes.size(); ++i)
      link().send_at(now + static_cast<Picoseconds>(i) * kSlowPace, std::span(&bytes[i], 1));
    return now + static_cast<Picoseconds>(bytes.size()) * kSlowPace;
  }

  bool answered() const {
    return std::search(received_.begin(), received_.end(), kIdentityReply.begin(), kIdentityReply.end()) !=
           received_.end();
  }

  Outcome& stopped_or(Outcome& out, const std::string& why) {
    out.stopped = instrument_->chip().cpu().halted();
    out.why = out.stopped ? instrument_->chip().cpu().halt_reason() : why;
    if (!instrument_->diagnostics().violations().empty()) out.why = instrument_->diagnostics().violations().front();
    return out;
  }

  std::unique_ptr<emu::Instrument> instrument_;
  Bytes received_;
};

std::vector<fs::path> inputs_of(const std::vector<std::string>& paths, const std::string& prefix) {
  std::vector<fs::path> files;
  for (const auto& arg : paths) {
    const fs::path p(arg);
    if (fs::is_directory(p)) {
      for (const auto& entry : fs::directory_iterator(p))
        if (entry.is_regular_file() && entry.path().filename().string().starts_with(prefix)) files.push_back(entry.path());
    } else {
      files.push_back(p);
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"replay fuzz inputs through the real image on the virtual board"};
  std::string elf, prefix;
  std::vector<std::string> paths;
  app.add_option("--elf", elf, "firmware image")->required()->check(CLI::ExistingFile);
  app.add_option("--prefix", prefix, "only the files of a directory whose names begin so");
  app.add_option("inputs", paths, "corpus directories or files")->required();
  CLI11_PARSE(app, argc, argv);

  int failed = 0;
  std::size_t replayed = 0;
  for (const auto& file : inputs_of(paths, prefix)) {
    const Bytes input = read_file(file);
    if (input.empty()) continue;
    ++replayed;
    Replay replay(elf);
    const Outcome o = replay.run(input);
    const bool ok = o.booted && !o.stopped && o.identity_attempts > 0;
    fmt::print("{:<32} {:5} bytes  {:<9}  {:3} replies  identity: {}\n", file.filename().string(), input.size(),
               (input[0] & 1u) != 0 ? "slow" : "line rate", o.replies_during_input,
               ok ? fmt::format("answered (attempt {}, {:.1f} ms after the input)", o.identity_attempts,
                                o.answered_after_ms)
                  : o.stopped ? "STOPPED: " + o.why
                              : !o.booted ? "NO BOOT: " + o.why : std::string("DEAF"));
    if (!ok) ++failed;
  }
  fmt::print("{} inputs replayed on the image, {} left the link deaf or stopped the board\n", replayed, failed);
  return replayed > 0 && failed == 0 ? 0 : 1;
}
