#include "elf_image.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <memory>

namespace emu {

namespace {
struct FileCloser {
  void operator()(int* fd) const {
    ::close(*fd);
    delete fd;
  }
};
struct ElfCloser {
  void operator()(Elf* e) const { elf_end(e); }
};
}  // namespace

std::optional<ElfImage> ElfImage::load(const std::string& path, std::string& error) {
  if (elf_version(EV_CURRENT) == EV_NONE) {
    error = "libelf is not usable";
    return std::nullopt;
  }
  const int raw_fd = ::open(path.c_str(), O_RDONLY);
  if (raw_fd < 0) {
    error = fmt::format("cannot open {}", path);
    return std::nullopt;
  }
  std::unique_ptr<int, FileCloser> fd(new int(raw_fd));
  std::unique_ptr<Elf, ElfCloser> elf(elf_begin(*fd, ELF_C_READ, nullptr));
  GElf_Ehdr header;
  if (!elf || elf_kind(elf.get()) != ELF_K_ELF || gelf_getehdr(elf.get(), &header) == nullptr ||
      header.e_ident[EI_CLASS] != ELFCLASS32 || header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_machine != EM_ARM) {
    error = fmt::format("{} is not a 32-bit little-endian ARM ELF file", path);
    return std::nullopt;
  }

  ElfImage image;
  std::size_t count = 0;
  elf_getphdrnum(elf.get(), &count);
  for (std::size_t i = 0; i < count; ++i) {
    GElf_Phdr ph;
    if (gelf_getphdr(elf.get(), static_cast<int>(i), &ph) == nullptr || ph.p_type != PT_LOAD || ph.p_filesz == 0)
      continue;
    Segment segment{static_cast<std::uint32_t>(ph.p_paddr), std::vector<std::uint8_t>(ph.p_filesz)};
    if (::pread(*fd, segment.bytes.data(), ph.p_filesz, static_cast<off_t>(ph.p_offset)) !=
        static_cast<ssize_t>(ph.p_filesz)) {
      error = fmt::format("{}: short read of a segment", path);
      return std::nullopt;
    }
    image.segments_.push_back(std::move(segment));
  }

  Elf_Scn* section = nullptr;
  while ((section = elf_nextscn(elf.get(), section)) != nullptr) {
    GElf_Shdr sh;
    if (gelf_getshdr(section, &sh) == nullptr || sh.sh_type != SHT_SYMTAB) continue;
    Elf_Data* data = elf_getdata(section, nullptr);
    const std::size_t n = sh.sh_entsize ? sh.sh_size / sh.sh_entsize : 0;
    for (std::size_t k = 0; data != nullptr && k < n; ++k) {
      GElf_Sym sym;
      if (gelf_getsym(data, static_cast<int>(k), &sym) == nullptr) continue;
      const int type = GELF_ST_TYPE(sym.st_info);
      if (type != STT_FUNC && type != STT_OBJECT && type != STT_NOTYPE) continue;
      const char* name = elf_strptr(elf.get(), sh.sh_link, sym.st_name);
      if (name == nullptr || *name == '\0' || *name == '$') continue;
      const std::uint32_t address = static_cast<std::uint32_t>(sym.st_value) & ~(type == STT_FUNC ? 1u : 0u);
      const Symbol s{address, static_cast<std::uint32_t>(sym.st_size)};
      image.by_name_.emplace(name, s);
      if (type != STT_NOTYPE && s.size > 0) image.by_address_[address] = {name, s.size};
    }
  }
  if (image.segments_.empty()) {
    error = fmt::format("{} has no loadable segment", path);
    return std::nullopt;
  }
  return image;
}

std::optional<ElfImage::Symbol> ElfImage::symbol(std::string_view name) const {
  const auto it = by_name_.find(name);
  if (it == by_name_.end()) return std::nullopt;
  return it->second;
}

std::string ElfImage::describe(std::uint32_t address) const {
  auto it = by_address_.upper_bound(address);
  if (it == by_address_.begin()) return {};
  --it;
  const std::uint32_t offset = address - it->first;
  if (offset >= it->second.second) return {};
  return offset == 0 ? it->second.first : fmt::format("{}+0x{:X}", it->second.first, offset);
}

}  // namespace emu
