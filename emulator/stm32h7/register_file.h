// Plain storage for the registers of a block that need no behaviour beyond
// keeping what was written (within the bits the reference manual makes
// writable) and reading back their reset value.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace emu {

class RegisterFile {
 public:
  struct Spec {
    std::uint32_t offset;
    const char* name;
    std::uint32_t reset;
    std::uint32_t writable;  // bits a write changes
  };

  RegisterFile(std::initializer_list<Spec> specs) : specs_(specs) {
    std::uint32_t last = 0;
    for (const Spec& s : specs_) {
      values_.push_back(s.reset);
      last = std::max(last, s.offset);
    }
    slots_.assign(last / 4 + 1, -1);
    for (std::size_t i = 0; i < specs_.size(); ++i) slots_[specs_[i].offset / 4] = static_cast<int>(i);
  }

  bool has(std::uint32_t offset) const { return index(offset) >= 0; }
  std::uint32_t get(std::uint32_t offset) const { return values_[static_cast<std::size_t>(index(offset))]; }
  void set(std::uint32_t offset, std::uint32_t value) { values_[static_cast<std::size_t>(index(offset))] = value; }
  // A bus write: only the writable bits change.
  void write(std::uint32_t offset, std::uint32_t value) {
    const auto i = static_cast<std::size_t>(index(offset));
    values_[i] = (values_[i] & ~specs_[i].writable) | (value & specs_[i].writable);
  }
  std::string name(std::uint32_t offset) const {
    const int i = index(offset);
    return i < 0 ? std::string{} : std::string{specs_[static_cast<std::size_t>(i)].name};
  }
  void reset() {
    for (std::size_t i = 0; i < specs_.size(); ++i) values_[i] = specs_[i].reset;
  }

 private:
  int index(std::uint32_t offset) const {
    if ((offset & 3u) != 0 || offset / 4 >= slots_.size()) return -1;
    return slots_[offset / 4];
  }
  std::vector<Spec> specs_;
  std::vector<std::uint32_t> values_;
  std::vector<int> slots_;  // register index by offset / 4, -1 where there is none
};

}  // namespace emu
