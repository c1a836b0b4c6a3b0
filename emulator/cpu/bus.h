// The peripheral bus: register blocks at their addresses, as the CPU and the
// DMA controllers reach them. An access that no block claims, or that a block
// does not know, is reported through Diagnostics (fatal in strict mode) and
// reads as 0, as a register the models do not know cannot be trusted anyway.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core_clock.h"
#include "diagnostics.h"

namespace emu {

// A register block. Offsets are from the block's base; size is 1, 2 or 4.
class Peripheral {
 public:
  virtual ~Peripheral() = default;
  virtual std::string_view name() const = 0;
  // nullopt: the block has no register there.
  virtual std::optional<std::uint32_t> read(std::uint32_t offset, unsigned size) = 0;
  // false: the block has no register there.
  virtual bool write(std::uint32_t offset, unsigned size, std::uint32_t value) = 0;
  // Name of the register at `offset` for traces and reports ("" if unknown).
  virtual std::string register_name(std::uint32_t offset) const;
  // Whether the block handles byte and halfword accesses itself. Otherwise the
  // bus reads the whole word and picks the bytes, and reports narrow writes.
  virtual bool narrow_access() const { return false; }
};

class Bus {
 public:
  Bus(const CoreClock& clock, Diagnostics& diagnostics) : clock_(clock), diagnostics_(diagnostics) {}
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // `clocked` tells whether the block's bus clock is on; accesses while it is
  // off are reported and have no effect (the chip ignores them). It may depend only
  // on registers that change through writes on this bus (the RCC's enable bits): its
  // answer is kept until the next write.
  void attach(std::uint32_t base, std::uint32_t size, Peripheral& block,
              std::function<bool()> clocked = {});

  // A read or write from the CPU or a DMA stream. Accesses outside every block
  // return nullopt / false (the caller raises a bus error).
  std::optional<std::uint32_t> read(std::uint32_t address, unsigned size);
  bool write(std::uint32_t address, unsigned size, std::uint32_t value);

  // An access to `address` reaches its block with nothing said about it: the
  // block is there and clocked, and no trace is written.
  bool quiet(std::uint32_t address) const {
    const Region* r = find(address);
    return r != nullptr && !diagnostics_.tracing() && clocked(*r);
  }

  // Register writes so far (every write, from the CPU or a DMA stream): what the
  // enable bits and pin functions, which only writes change, are read against.
  std::uint64_t write_count() const { return writes_; }

  // The 4 KiB pages that hold blocks (to be mapped into the CPU).
  std::vector<std::uint32_t> pages() const;

  // Name of the register at an address ("USART1.ISR"), for messages.
  std::string describe(std::uint32_t address) const;

 private:
  struct Region {
    std::uint32_t base;
    std::uint32_t size;
    Peripheral* block;
    std::function<bool()> clocked;
    // The last answer of `clocked` and the write count it was asked at.
    mutable bool clocked_answer = false;
    mutable std::uint64_t clocked_at = ~std::uint64_t{0};
  };
  bool clocked(const Region& r) const {
    if (!r.clocked) return true;
    if (r.clocked_at != writes_) {
      r.clocked_answer = r.clocked();
      r.clocked_at = writes_;
    }
    return r.clocked_answer;
  }
  Region* find(std::uint32_t address);
  const Region* find(std::uint32_t address) const;

  const CoreClock& clock_;
  Diagnostics& diagnostics_;
  std::vector<Region> regions_;
  mutable Region* last_ = nullptr;
  std::uint64_t writes_ = 0;
};

}  // namespace emu
