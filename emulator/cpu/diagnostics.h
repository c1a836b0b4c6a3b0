// What the emulator tells the developer about the firmware: register accesses
// that no model knows, writes the chip would ignore, faults. In strict mode the
// first such violation stops the run (the end-to-end tests use it).
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "virtual_time.h"

namespace emu {

class Diagnostics {
 public:
  Diagnostics() = default;
  Diagnostics(const Diagnostics&) = delete;
  Diagnostics& operator=(const Diagnostics&) = delete;

  void set_strict(bool strict) { strict_ = strict; }
  bool strict() const { return strict_; }

  // Violations are also printed here (nullptr: only recorded).
  void set_report_stream(std::FILE* stream) { report_ = stream; }

  // Trace of register accesses and exceptions (nullptr: off).
  void set_trace_stream(std::FILE* stream) { trace_ = stream; }
  bool tracing() const { return trace_ != nullptr; }
  void trace(Picoseconds when, std::string_view line) const;

  // The firmware did something the chip would not accept, or that no model
  // knows. Fatal in strict mode: on_fatal runs once (the CPU stops).
  void violation(Picoseconds when, std::string message);

  bool fatal() const { return fatal_; }
  const std::vector<std::string>& violations() const { return violations_; }
  void clear() {
    violations_.clear();
    fatal_ = false;
  }

  std::function<void()> on_fatal;

 private:
  bool strict_ = false;
  bool fatal_ = false;
  std::FILE* report_ = stderr;
  std::FILE* trace_ = nullptr;
  std::vector<std::string> violations_;
};

// "12.345678 ms" style time for messages.
std::string format_time(Picoseconds when);

}  // namespace emu
