#include "system_memory.h"

#include <cstring>
#include <fmt/format.h>

namespace emu {

bool SystemMemory::load(const ElfImage& image, std::string& error) {
  for (const auto& segment : image.segments()) {
    const auto length = static_cast<std::uint32_t>(segment.bytes.size());
    std::uint8_t* target = host(segment.address, length);
    if (target == nullptr) {
      error = fmt::format("segment of {} bytes at 0x{:08X} lies outside flash and RAM", length, segment.address);
      return false;
    }
    std::memcpy(target, segment.bytes.data(), length);
  }
  return true;
}

std::uint8_t* SystemMemory::host(std::uint32_t address, std::uint32_t length) {
  const auto inside = [&](std::uint32_t base, std::uint32_t size) {
    return address >= base && length <= size && address - base <= size - length;
  };
  if (inside(kFlashBase, kFlashSize)) return flash_.data() + (address - kFlashBase);
  if (inside(kRamBase, kRamSize)) return ram_.data() + (address - kRamBase);
  return nullptr;
}

std::optional<std::uint32_t> SystemMemory::read(std::uint32_t address, unsigned size) {
  if (const std::uint8_t* p = host(address, size)) {
    std::uint32_t v = 0;
    std::memcpy(&v, p, size);
    return v;
  }
  return bus_.read(address, size);
}

bool SystemMemory::write(std::uint32_t address, unsigned size, std::uint32_t value) {
  if (address >= kRamBase && address - kRamBase < kRamSize) {
    std::uint8_t* p = host(address, size);
    if (p == nullptr) return false;
    std::memcpy(p, &value, size);
    return true;
  }
  if (host(address, size) != nullptr) return false;  // flash
  return bus_.write(address, size, value);
}

std::optional<std::uint32_t> SystemMemory::peek32(std::uint32_t address) {
  const std::uint8_t* p = host(address, 4);
  if (p == nullptr) return std::nullopt;
  std::uint32_t v = 0;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace emu
