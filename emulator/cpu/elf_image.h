// The firmware image as the emulator sees it: the bytes to place in memory
// (loadable segments at their load addresses, so the initial image of .data
// lands in flash as on the chip) and the symbol table, for messages and tests.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace emu {

class ElfImage {
 public:
  struct Segment {
    std::uint32_t address;  // load (physical) address
    std::vector<std::uint8_t> bytes;
  };
  struct Symbol {
    std::uint32_t address;  // Thumb bit cleared
    std::uint32_t size;
  };

  // Reads a 32-bit little-endian ARM executable; nullopt and `error` on failure.
  static std::optional<ElfImage> load(const std::string& path, std::string& error);

  const std::vector<Segment>& segments() const { return segments_; }
  std::optional<Symbol> symbol(std::string_view name) const;
  // "HardFault_Handler+0x4", or "" when no function or object covers it.
  std::string describe(std::uint32_t address) const;

 private:
  std::vector<Segment> segments_;
  std::map<std::string, Symbol, std::less<>> by_name_;
  std::map<std::uint32_t, std::pair<std::string, std::uint32_t>> by_address_;
};

}  // namespace emu
