#include "vcd_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

namespace emu {

namespace {
constexpr std::size_t kBufferSize = 1 << 20;
std::uint64_t to_ns(Picoseconds t) { return (t + kNanosecond / 2) / kNanosecond; }

// Identifier codes: printable ASCII from '!' on, as many characters as needed.
std::string identifier(unsigned index) {
  std::string id;
  do {
    id += static_cast<char>('!' + index % 94);
    index /= 94;
  } while (index != 0);
  return id;
}
}  // namespace

VcdWriter::~VcdWriter() {
  if (out_ == nullptr) return;
  flush_buffer();
  std::fclose(out_);
}

void VcdWriter::flush_buffer() {
  std::fwrite(buffer_.data(), 1, buffer_.size(), out_);
  buffer_.clear();
}

unsigned VcdWriter::add_signal(std::string name, bool initial) {
  const auto index = static_cast<unsigned>(signals_.size());
  signals_.push_back(Signal{std::move(name), identifier(index), initial});
  return index;
}

bool VcdWriter::open(const std::string& path) {
  out_ = std::fopen(path.c_str(), "w");
  if (out_ == nullptr) return false;
  fmt::print(out_, "$version virtual instrument pin trace $end\n$timescale 1 ns $end\n$scope module board $end\n");
  for (const Signal& s : signals_) fmt::print(out_, "$var wire 1 {} {} $end\n", s.id, s.name);
  fmt::print(out_, "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n");
  for (const Signal& s : signals_) fmt::print(out_, "{}{}\n", s.level ? '1' : '0', s.id);
  fmt::print(out_, "$end\n");
  stamped_ = true;
  return true;
}

void VcdWriter::timestamp(Picoseconds when) {
  const std::uint64_t ns = std::max(to_ns(when), last_ns_);
  if (stamped_ && ns == last_ns_) return;
  fmt::format_to(std::back_inserter(buffer_), "#{}\n", ns);
  last_ns_ = ns;
  stamped_ = true;
}

void VcdWriter::change(Picoseconds when, unsigned signal, bool high) {
  if (out_ == nullptr || signal >= signals_.size() || signals_[signal].level == high) return;
  signals_[signal].level = high;
  timestamp(when);
  buffer_ += high ? '1' : '0';
  buffer_ += signals_[signal].id;
  buffer_ += '\n';
  if (buffer_.size() >= kBufferSize) flush_buffer();
}

void VcdWriter::close(Picoseconds end) {
  if (out_ == nullptr) return;
  timestamp(end);
  flush_buffer();
  std::fclose(out_);
  out_ = nullptr;
}

}  // namespace emu
