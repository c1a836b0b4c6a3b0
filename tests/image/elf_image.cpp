#include "elf_image.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace image {

namespace {

template <typename T>
bool read_at(const std::vector<unsigned char>& bytes, std::size_t offset, T& out) {
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return false;
  std::memcpy(&out, bytes.data() + offset, sizeof(T));
  return true;
}

std::string string_at(const std::vector<unsigned char>& bytes, std::size_t offset) {
  std::string s;
  while (offset < bytes.size() && bytes[offset] != 0) s.push_back(static_cast<char>(bytes[offset++]));
  return s;
}

}  // namespace

std::optional<ElfImage> ElfImage::load(const std::string& path, std::string& error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    error = "cannot open " + path + " (build the firmware first: make firmware)";
    return std::nullopt;
  }
  ElfImage elf;
  elf.bytes_.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  const auto& b = elf.bytes_;

  Elf32_Ehdr header{};
  if (!read_at(b, 0, header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS32 || header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_machine != EM_ARM) {
    error = path + " is no 32-bit little-endian ARM ELF file";
    return std::nullopt;
  }
  elf.entry_ = header.e_entry;

  std::vector<Elf32_Shdr> raw(header.e_shnum);
  for (unsigned i = 0; i < header.e_shnum; ++i) {
    if (!read_at(b, header.e_shoff + std::size_t{i} * header.e_shentsize, raw[i])) {
      error = "truncated section table";
      return std::nullopt;
    }
  }
  const std::size_t names = header.e_shstrndx < raw.size() ? raw[header.e_shstrndx].sh_offset : 0;
  for (const auto& s : raw) {
    elf.sections_.push_back({string_at(b, names + s.sh_name), s.sh_addr, s.sh_size, s.sh_flags, s.sh_type,
                             s.sh_offset});
  }

  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Elf32_Phdr p{};
    if (!read_at(b, header.e_phoff + std::size_t{i} * header.e_phentsize, p)) {
      error = "truncated program header table";
      return std::nullopt;
    }
    if (p.p_type == PT_LOAD) elf.segments_.push_back({p.p_vaddr, p.p_paddr, p.p_filesz, p.p_memsz});
  }

  for (const auto& s : raw) {
    if (s.sh_type != SHT_SYMTAB || s.sh_link >= raw.size()) continue;
    const std::size_t strings = raw[s.sh_link].sh_offset;
    for (std::size_t off = s.sh_offset; off + sizeof(Elf32_Sym) <= s.sh_offset + s.sh_size; off += sizeof(Elf32_Sym)) {
      Elf32_Sym sym{};
      if (!read_at(b, off, sym)) break;
      const std::string name = string_at(b, strings + sym.st_name);
      if (name.empty() || name[0] == '$') continue;  // mapping symbols ($t, $d) mark code and data only
      const Symbol symbol{sym.st_value, sym.st_size, ELF32_ST_TYPE(sym.st_info), ELF32_ST_BIND(sym.st_info)};
      // A global definition wins over a local one of the same name.
      const auto found = elf.symbols_.find(name);
      if (found == elf.symbols_.end() || symbol.binding != STB_LOCAL) elf.symbols_[name] = symbol;
      if (symbol.type == STT_FUNC) elf.names_by_address_.emplace(symbol.value & ~1u, name);
    }
  }
  return elf;
}

std::optional<Symbol> ElfImage::symbol(const std::string& name) const {
  const auto found = symbols_.find(name);
  if (found == symbols_.end()) return std::nullopt;
  return found->second;
}

std::optional<const Section*> ElfImage::section(const std::string& name) const {
  for (const auto& s : sections_) {
    if (s.name == name) return &s;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> ElfImage::word_at(std::uint32_t address) const {
  for (const auto& s : sections_) {
    if (s.type != SHT_PROGBITS || (s.flags & SHF_ALLOC) == 0) continue;
    if (address < s.address || address - s.address + 4 > s.size) continue;
    std::uint32_t word = 0;
    if (!read_at(bytes_, s.file_offset + (address - s.address), word)) return std::nullopt;
    return word;
  }
  return std::nullopt;
}

}  // namespace image
