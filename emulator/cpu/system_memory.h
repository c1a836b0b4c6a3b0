// The memories the firmware uses, as the linker script lays them out: 128 KiB
// of flash at 0x08000000 (read and execute only) and the 512 KiB AXI SRAM at
// 0x24000000. Nothing else is memory: the CPU faults on any other address
// outside the peripheral blocks. The DMA controllers reach memory and the
// peripheral bus through read() and write().
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bus.h"
#include "elf_image.h"

namespace emu {

class SystemMemory {
 public:
  static constexpr std::uint32_t kFlashBase = 0x08000000u;
  static constexpr std::uint32_t kFlashSize = 128u * 1024u;
  static constexpr std::uint32_t kRamBase = 0x24000000u;
  static constexpr std::uint32_t kRamSize = 512u * 1024u;

  explicit SystemMemory(Bus& bus) : bus_(bus), flash_(kFlashSize, 0xFF), ram_(kRamSize, 0) {}
  SystemMemory(const SystemMemory&) = delete;
  SystemMemory& operator=(const SystemMemory&) = delete;

  // Places the image; false and `error` if a segment lies outside the flash
  // and the RAM.
  bool load(const ElfImage& image, std::string& error);

  // Host bytes behind [address, address + length) in flash or RAM, or nullptr.
  std::uint8_t* host(std::uint32_t address, std::uint32_t length);

  // A bus master's access (DMA): memory or a peripheral register. nullopt /
  // false is a bus error. Flash is not writable.
  std::optional<std::uint32_t> read(std::uint32_t address, unsigned size);
  bool write(std::uint32_t address, unsigned size, std::uint32_t value);
  // Whether a bus master's access to this register has no effect beyond the
  // register's own (Bus::quiet).
  bool quiet_register(std::uint32_t address) const { return bus_.quiet(address); }

  // Plain memory reads for tests and the status line (no side effects).
  std::optional<std::uint32_t> peek32(std::uint32_t address);

  std::vector<std::uint8_t>& flash() { return flash_; }
  std::vector<std::uint8_t>& ram() { return ram_; }

 private:
  Bus& bus_;
  std::vector<std::uint8_t> flash_;
  std::vector<std::uint8_t> ram_;
};

}  // namespace emu
