#include "diagnostics.h"

#include <fmt/format.h>

namespace emu {

std::string format_time(Picoseconds when) {
  return fmt::format("{}.{:06} ms", when / kMillisecond, (when % kMillisecond) / kNanosecond);
}

void Diagnostics::trace(Picoseconds when, std::string_view line) const {
  if (trace_ == nullptr) return;
  fmt::print(trace_, "[{:>16}] {}\n", format_time(when), line);
}

void Diagnostics::violation(Picoseconds when, std::string message) {
  if (report_ != nullptr) fmt::print(report_, "emulator: [{}] {}\n", format_time(when), message);
  violations_.push_back(std::move(message));
  if (strict_ && !fatal_) {
    fatal_ = true;
    if (on_fatal) on_fatal();
  }
}

}  // namespace emu
