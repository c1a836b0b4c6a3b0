// The pin trace: UART characters drawn bit by bit as a receiver samples them
// (mid-bit), and changes that are learnt late still land in time order.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "trace/pin_trace.h"

namespace emu {
namespace {

// What a VCD reader sees: each signal's changes, in file order.
struct Dump {
  std::map<std::string, std::vector<std::pair<std::uint64_t, bool>>> changes;  // name -> (ns, level)
  bool times_ascend = true;

  explicit Dump(const std::string& path) {
    std::ifstream in(path);
    std::map<std::string, std::string> names;  // id -> name
    std::string line;
    std::uint64_t now = 0;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string first;
      words >> first;
      if (first == "$var") {
        std::string type, width, id, name;
        words >> type >> width >> id >> name;
        names[id] = name;
      } else if (first.size() > 1 && first[0] == '#') {
        const std::uint64_t t = std::stoull(first.substr(1));
        times_ascend = times_ascend && t >= now;
        now = t;
      } else if (first.size() > 1 && (first[0] == '0' || first[0] == '1') && names.count(first.substr(1))) {
        changes[names[first.substr(1)]].emplace_back(now, first[0] == '1');
      }
    }
  }
  bool level(const std::string& name, std::uint64_t ns) const {
    bool high = false;
    for (const auto& [t, l] : changes.at(name))
      if (t <= ns) high = l;
    return high;
  }
};

struct TraceFixture {
  Picoseconds now = 0;
  // ctest runs the tests of this file as parallel processes: one file each.
  std::string path = ::testing::TempDir() + "pin_trace_test_" + std::to_string(::getpid()) + ".vcd";
  PinTrace trace{[this] { return now; }};
  TraceFixture() {
    std::array<bool, PinTrace::kCount> initial{};
    initial.fill(true);
    EXPECT_TRUE(trace.open(path, initial));
  }
  ~TraceFixture() { std::remove(path.c_str()); }
};

TEST(PinTrace, DrawsUartCharactersAsAReceiverSamplesThem) {
  struct Case {
    unsigned word_bits;  // parity bit included
    std::uint16_t data;
    Parity parity;
    std::vector<bool> bits;  // start, data LSB first, parity, stop
  };
  const Case cases[] = {
      {8, 0x55, Parity::None, {0, 1, 0, 1, 0, 1, 0, 1, 0, 1}},
      {9, 0xC1, Parity::Odd, {0, 1, 0, 0, 0, 0, 0, 1, 1, 0, 1}},   // three ones: odd already
      {8, 0x03, Parity::Even, {0, 1, 1, 0, 0, 0, 0, 0, 0, 1}},      // two ones: even already
      {9, 0x01, Parity::Even, {0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1}},  // one one: parity 1
      {9, 0x1FF, Parity::None, {0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    TraceFixture f;
    const Picoseconds bit = 1083 * kNanosecond, start = 10 * kMicrosecond;
    f.now = start + bit * c.bits.size();  // the character is known once its stop bit is over
    const SerialFormat format{static_cast<double>(bit), c.word_bits, c.parity, 1.0};
    f.trace.character(PinTrace::kHostTx, SerialCharacter::of(c.data, start, format));
    f.trace.finish();
    const Dump dump(f.path);
    for (std::size_t k = 0; k < c.bits.size(); ++k) {
      const std::uint64_t middle_ns = (start + bit * k + bit / 2) / kNanosecond;
      EXPECT_EQ(dump.level("PA9_usart1_tx", middle_ns), c.bits[k])
          << "data 0x" << std::hex << c.data << std::dec << ", bit " << k;
    }
    EXPECT_TRUE(dump.level("PA9_usart1_tx", (start + bit * (c.bits.size() + 2)) / kNanosecond)) << "idle high";
  }
}

TEST(PinTrace, WritesLateCharactersAndPinEdgesInTimeOrder) {
  TraceFixture f;
  const Picoseconds bit = 10 * kMicrosecond;
  f.now = 5 * kMicrosecond;
  f.trace.level(PinTrace::kGate, false);  // the gate falls while a byte is on the host line
  f.now = 40 * kMicrosecond;
  f.trace.level(PinTrace::kGate, true);
  f.now = 100 * kMicrosecond;
  f.trace.character(PinTrace::kHostRx, SerialCharacter::of(0x00, 0, SerialFormat{static_cast<double>(bit)}));
  f.trace.finish();
  const Dump dump(f.path);
  EXPECT_TRUE(dump.times_ascend);
  EXPECT_FALSE(dump.level("PA10_usart1_rx", 3'000));
  EXPECT_FALSE(dump.level("PA0_frame_gate", 6'000));
  EXPECT_TRUE(dump.level("PA0_frame_gate", 41'000));
  EXPECT_TRUE(dump.level("PA10_usart1_rx", 95'000));
}

}  // namespace
}  // namespace emu
