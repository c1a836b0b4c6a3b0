// What the bench programs share: the host's side of the link (requests, a parser for
// the frames the chip sends) and a profiler of the real image on the virtual board
// that counts the retired instructions of firmware functions by their ELF symbols.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "instrument.h"

namespace bench {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kIdentity = 0x50, kSetTime = 0x51, kGetTime = 0x53, kTemperature = 0x54,
                              kShutterOpen = 0x55, kSetDataType = 0x60, kRequestFrame = 0x61, kGetDataType = 0x62,
                              kRequestFrameWithState = 0x64;
inline constexpr std::uint16_t kDataPayloadBytes = 1030;

Bytes request(std::uint8_t command, const Bytes& payload = {0x00});

struct HostFrame {
  std::uint8_t command = 0;
  Bytes payload;
  emu::Picoseconds end = 0;  // virtual time of its last byte
};

// Frames out of the byte stream the chip sends; bytes that are not part of an intact
// frame are counted as garbage.
class FrameParser {
 public:
  void byte(std::uint8_t b, emu::Picoseconds at);
  std::deque<HostFrame> frames;
  std::uint64_t garbage_bytes = 0;

 private:
  Bytes pending_;
};

// Boots the image on the board; the parser sees every byte the chip sends.
class Session {
 public:
  explicit Session(emu::InstrumentOptions options);
  bool start(std::string& error);

  emu::Instrument& instrument() { return instrument_; }
  emu::HostLink& link() { return instrument_.board().host; }
  FrameParser& parser() { return parser_; }
  emu::Picoseconds now() const { return instrument_.now(); }
  // Runs until `until`; false once the core stopped.
  bool run_until(emu::Picoseconds until) { return instrument_.run_until(until); }
  // Sends the request and runs until a frame with `reply_command` came (or `timeout`).
  std::optional<HostFrame> ask(std::uint8_t command, const Bytes& payload, std::uint8_t reply_command,
                               emu::Picoseconds timeout = 100 * emu::kMillisecond);
  // Called with each frame as it completes (in the board's event context: may send).
  std::function<void(const HostFrame&)> on_frame;

  // Stack use: the RAM between the end of the data and the stack top is filled with a
  // pattern before the first instruction; the lowest word changed marks the deepest stack.
  void paint_stack();
  std::uint32_t stack_high_water_bytes();
  std::uint32_t stack_reserved_bytes() const { return stack_reserved_; }
  // Bytes changed from the end of the data up (newlib's heap).
  std::uint32_t heap_used_bytes();

 private:
  emu::Instrument instrument_;
  FrameParser parser_;
  std::uint32_t paint_from_ = 0, stack_top_ = 0, stack_reserved_ = 0;
};

// Retired instructions (and virtual time) of firmware functions, from entry to return,
// without the interrupts that pre-empt them. An exception handler counts from its entry
// to the first block executed outside it.
class Profiler {
 public:
  struct Call {
    std::uint64_t instructions = 0;
    emu::Picoseconds start = 0;  // virtual time of the entry
    emu::Picoseconds duration = 0;
    std::uint32_t r0 = 0, r1 = 0, r2 = 0;  // the arguments at entry
  };
  explicit Profiler(emu::Instrument& instrument);
  ~Profiler();
  // Watches the function with this ELF symbol; false if the image has none.
  bool watch(const std::string& label, const std::string& symbol, unsigned exception = 0);
  const std::vector<Call>& calls(const std::string& label) { return calls_[label]; }
  void clear();

 private:
  struct Watched {
    std::string label;
    unsigned exception;
  };
  struct Open {
    const Watched* fn;
    std::uint32_t return_address;
    std::uint32_t sp;
    unsigned level;
    Call call;
    emu::Picoseconds start;
  };
  void on_block(std::uint32_t address, std::uint32_t instructions);

  emu::Instrument& instrument_;
  std::map<std::uint32_t, Watched> entries_;
  std::vector<Open> open_;
  std::map<std::string, std::vector<Call>> calls_;
};

struct Summary {
  std::uint64_t min = 0, max = 0, typical = 0;  // typical: the most frequent value
  std::size_t count = 0;
};
Summary summarize(const std::vector<std::uint64_t>& values);

}  // namespace bench
