// A small reader of a 32-bit little-endian ELF file: sections, loadable
// segments, symbols and the words the image holds at an address.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace image {

struct Section {
  std::string name;
  std::uint32_t address;
  std::uint32_t size;
  std::uint32_t flags;  // SHF_*
  std::uint32_t type;   // SHT_*
  std::uint32_t file_offset;
};

struct Segment {
  std::uint32_t virtual_address;
  std::uint32_t physical_address;  // where it is loaded: flash for .data
  std::uint32_t file_size;
  std::uint32_t memory_size;
};

struct Symbol {
  std::uint32_t value;
  std::uint32_t size;
  unsigned type;     // STT_*
  unsigned binding;  // STB_*
};

class ElfImage {
 public:
  // Empty when the file cannot be read or is no 32-bit ARM ELF; error() says why.
  static std::optional<ElfImage> load(const std::string& path, std::string& error);

  const std::vector<Section>& sections() const { return sections_; }
  const std::vector<Segment>& segments() const { return segments_; }
  std::optional<Symbol> symbol(const std::string& name) const;
  const std::multimap<std::uint32_t, std::string>& names_by_address() const { return names_by_address_; }
  std::optional<const Section*> section(const std::string& name) const;
  // The word of initialised contents at address; empty outside them.
  std::optional<std::uint32_t> word_at(std::uint32_t address) const;
  std::uint32_t entry() const { return entry_; }

 private:
  std::vector<unsigned char> bytes_;
  std::vector<Section> sections_;
  std::vector<Segment> segments_;
  std::map<std::string, Symbol> symbols_;
  std::multimap<std::uint32_t, std::string> names_by_address_;
  std::uint32_t entry_ = 0;
};

}  // namespace image
