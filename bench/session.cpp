#include "session.h"

#include <algorithm>

#include "VORN_Method.h"

namespace bench {

Bytes request(std::uint8_t command, const Bytes& payload) {
  Bytes frame(payload.size() + VORN_FRAME_OVERHEAD);
  VORN_Protocol_Pack(command, static_cast<std::uint16_t>(payload.size()), payload.data(), frame.data());
  return frame;
}

void FrameParser::byte(std::uint8_t b, emu::Picoseconds at) {
  pending_.push_back(b);
  for (;;) {
    if (pending_.size() >= 1 && pending_[0] != VORN_HEADER_0) {
      pending_.erase(pending_.begin());
      ++garbage_bytes;
      continue;
    }
    if (pending_.size() >= 2 && pending_[1] != VORN_HEADER_1) {
      pending_.erase(pending_.begin());
      ++garbage_bytes;
      continue;
    }
    if (pending_.size() < 5) return;
    const std::size_t length = (std::size_t{pending_[3]} << 8) | pending_[4];
    if (pending_.size() < length + VORN_FRAME_OVERHEAD) return;
    HostFrame frame;
    frame.payload.resize(length + 1);
    const std::int32_t n = VORN_STM32_Protocol_Unpack(pending_.data(), static_cast<std::uint16_t>(pending_.size()),
                                                      &frame.command, frame.payload.data());
    if (n < 0 || static_cast<std::size_t>(n) != length) {  // a damaged frame: resynchronise behind its header
      pending_.erase(pending_.begin());
      ++garbage_bytes;
      continue;
    }
    frame.payload.resize(length);
    frame.end = at;
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(length + VORN_FRAME_OVERHEAD));
    frames.push_back(std::move(frame));
    return;
  }
}

Session::Session(emu::InstrumentOptions options) : instrument_(std::move(options)) {}

bool Session::start(std::string& error) {
  if (!instrument_.start(error)) return false;
  link().add_output([this](std::uint8_t b) {
    const std::size_t before = parser_.frames.size();
    parser_.byte(b, instrument_.now());
    if (on_frame && parser_.frames.size() > before) on_frame(parser_.frames.back());
  });
  return true;
}

std::optional<HostFrame> Session::ask(std::uint8_t command, const Bytes& payload, std::uint8_t reply_command,
                                      emu::Picoseconds timeout) {
  parser_.frames.clear();
  link().send(request(command, payload));
  const emu::Picoseconds deadline = now() + timeout;
  while (now() < deadline) {
    if (!run_until(std::min(deadline, now() + 100 * emu::kMicrosecond))) return std::nullopt;
    for (const auto& f : parser_.frames) {
      if (f.command == reply_command) return f;
    }
  }
  return std::nullopt;
}

void Session::paint_stack() {
  auto& chip = instrument_.chip();
  const auto end = chip.symbol_address("_ebss");
  const auto top = chip.symbol_address("_estack");
  const auto reserved = chip.symbol_address("_Min_Stack_Size");
  if (!end || !top) return;
  paint_from_ = (*end + 7u) & ~7u;
  stack_top_ = *top;
  stack_reserved_ = reserved.value_or(0);
  auto& ram = chip.memory().ram();
  for (std::uint32_t a = paint_from_; a + 4 <= stack_top_; a += 4) {
    const std::size_t at = a - emu::SystemMemory::kRamBase;
    ram[at] = 0xA5;
    ram[at + 1] = 0x5A;
    ram[at + 2] = 0xC3;
    ram[at + 3] = 0x3C;
  }
}

namespace {
bool painted(const std::vector<std::uint8_t>& ram, std::uint32_t address) {
  const std::size_t at = address - emu::SystemMemory::kRamBase;
  return ram[at] == 0xA5 && ram[at + 1] == 0x5A && ram[at + 2] == 0xC3 && ram[at + 3] == 0x3C;
}
// 256 untouched bytes in a row end the search: the stack is contiguous, and the heap
// (newlib's, at the end of the data) is far below it.
constexpr std::uint32_t kUntouchedRun = 64;
}  // namespace

std::uint32_t Session::stack_high_water_bytes() {
  if (stack_top_ == 0) return 0;
  const auto& ram = instrument_.chip().memory().ram();
  std::uint32_t deepest = stack_top_, run = 0;
  for (std::uint32_t a = stack_top_ - 4; a >= paint_from_ && run < kUntouchedRun; a -= 4) {
    if (painted(ram, a)) {
      ++run;
    } else {
      deepest = a;
      run = 0;
    }
  }
  return stack_top_ - deepest;
}

std::uint32_t Session::heap_used_bytes() {
  if (stack_top_ == 0) return 0;
  const auto& ram = instrument_.chip().memory().ram();
  std::uint32_t highest = paint_from_, run = 0;
  for (std::uint32_t a = paint_from_; a + 4 <= stack_top_ && run < kUntouchedRun; a += 4) {
    if (painted(ram, a)) {
      ++run;
    } else {
      highest = a + 4;
      run = 0;
    }
  }
  return highest - paint_from_;
}

Profiler::Profiler(emu::Instrument& instrument) : instrument_(instrument) {
  instrument_.chip().cpu().block_observer = [this](std::uint32_t address, std::uint32_t n) { on_block(address, n); };
}

Profiler::~Profiler() { instrument_.chip().cpu().block_observer = nullptr; }

bool Profiler::watch(const std::string& label, const std::string& symbol, unsigned exception) {
  const emu::ElfImage* image = instrument_.chip().image();
  if (image == nullptr) return false;
  const auto s = image->symbol(symbol);
  if (!s) return false;
  entries_[s->address] = Watched{label, exception};
  calls_[label];
  return true;
}

void Profiler::clear() {
  for (auto& [label, calls] : calls_) calls.clear();
}

void Profiler::on_block(std::uint32_t address, std::uint32_t n) {
  auto& cpu = instrument_.chip().cpu();
  const unsigned level = cpu.current_exception();
  // Calls that end before this block.
  for (std::size_t i = open_.size(); i-- > 0;) {
    Open& o = open_[i];
    bool ended = false;
    if (o.fn->exception != 0) {
      ended = level != o.level;
    } else if (level == o.level && address == o.return_address) {
      ended = cpu.reg(UC_ARM_REG_SP) >= o.sp;
    }
    if (ended) {
      o.call.start = o.start;
      o.call.duration = instrument_.now() - o.start;
      calls_[o.fn->label].push_back(o.call);
      open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  for (Open& o : open_) {
    if (o.level == level) o.call.instructions += n;
  }
  const auto entry = entries_.find(address);
  if (entry == entries_.end()) return;
  const Watched& fn = entry->second;
  if (fn.exception != 0 && level != fn.exception) return;
  Open o{&fn, cpu.reg(UC_ARM_REG_LR) & ~1u, cpu.reg(UC_ARM_REG_SP), level, {}, instrument_.now()};
  o.call.instructions = n;
  o.call.r0 = cpu.reg(UC_ARM_REG_R0);
  o.call.r1 = cpu.reg(UC_ARM_REG_R1);
  o.call.r2 = cpu.reg(UC_ARM_REG_R2);
  open_.push_back(o);
}

Summary summarize(const std::vector<std::uint64_t>& values) {
  Summary s;
  s.count = values.size();
  if (values.empty()) return s;
  s.min = *std::min_element(values.begin(), values.end());
  s.max = *std::max_element(values.begin(), values.end());
  std::map<std::uint64_t, std::size_t> histogram;
  for (auto v : values) ++histogram[v];
  s.typical = std::max_element(histogram.begin(), histogram.end(), [](auto& a, auto& b) { return a.second < b.second; })
                  ->first;
  return s;
}

}  // namespace bench
