// A Value Change Dump (IEEE 1364) of one-bit signals, as logic analysers'
// software reads it (PulseView through libsigrok, GTKWave). Time is virtual
// time, written in nanoseconds; changes must come in time order.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cpu/virtual_time.h"

namespace emu {

class VcdWriter {
 public:
  VcdWriter() = default;
  ~VcdWriter();
  VcdWriter(const VcdWriter&) = delete;
  VcdWriter& operator=(const VcdWriter&) = delete;

  // Declares a signal (before open()); returns its index.
  unsigned add_signal(std::string name, bool initial);
  // Writes the header and the initial values; false if the file cannot be written.
  bool open(const std::string& path);
  // A change at `when` (not before the previous one); repeats of the level are dropped.
  void change(Picoseconds when, unsigned signal, bool high);
  // Marks the end of the recording and closes the file.
  void close(Picoseconds end);

 private:
  struct Signal {
    std::string name;
    std::string id;
    bool level;
  };
  void timestamp(Picoseconds when);
  void flush_buffer();

  std::FILE* out_ = nullptr;
  std::string buffer_;  // written out in large pieces: a busy link makes millions of changes
  std::vector<Signal> signals_;
  std::uint64_t last_ns_ = 0;
  bool stamped_ = false;
};

}  // namespace emu
