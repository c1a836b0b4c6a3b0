#include "bus.h"

#include <algorithm>
#include <fmt/format.h>
#include <set>

namespace emu {

std::string Peripheral::register_name(std::uint32_t) const { return {}; }

void Bus::attach(std::uint32_t base, std::uint32_t size, Peripheral& block, std::function<bool()> clocked) {
  regions_.push_back(Region{base, size, &block, std::move(clocked)});
  std::sort(regions_.begin(), regions_.end(), [](const Region& a, const Region& b) { return a.base < b.base; });
  last_ = nullptr;
}

Bus::Region* Bus::find(std::uint32_t address) {
  if (last_ != nullptr && address - last_->base < last_->size) return last_;
  for (auto& r : regions_) {
    if (address - r.base < r.size) return last_ = &r;
  }
  return nullptr;
}

const Bus::Region* Bus::find(std::uint32_t address) const {
  if (last_ != nullptr && address - last_->base < last_->size) return last_;
  for (auto& r : regions_) {
    if (address - r.base < r.size) return last_ = const_cast<Region*>(&r);
  }
  return nullptr;
}

std::string Bus::describe(std::uint32_t address) const {
  const Region* r = find(address);
  if (r == nullptr) return fmt::format("0x{:08X}", address);
  std::string reg = r->block->register_name(address - r->base);
  if (reg.empty()) return fmt::format("{}+0x{:03X} (0x{:08X})", r->block->name(), address - r->base, address);
  return fmt::format("{}.{}", r->block->name(), reg);
}

std::optional<std::uint32_t> Bus::read(std::uint32_t address, unsigned size) {
  Region* r = find(address);
  if (r == nullptr) return std::nullopt;
  const std::uint32_t offset = address - r->base;
  if (!clocked(*r)) {
    diagnostics_.violation(clock_.now(), fmt::format("read of {} while {} is not clocked", describe(address),
                                                     r->block->name()));
    return 0;
  }
  std::optional<std::uint32_t> value;
  if (size == 4 || r->block->narrow_access()) {
    value = r->block->read(offset, size);
  } else if ((value = r->block->read(offset & ~3u, 4))) {
    value = (*value >> (8 * (offset & 3u))) & (size == 1 ? 0xFFu : 0xFFFFu);
  }
  if (!value) {
    diagnostics_.violation(clock_.now(), fmt::format("{}-byte read of unknown register {}", size, describe(address)));
    value = 0;
  }
  if (diagnostics_.tracing())
    diagnostics_.trace(clock_.now(), fmt::format("R{} {:<16} -> 0x{:08X}", size, describe(address), *value));
  return value;
}

bool Bus::write(std::uint32_t address, unsigned size, std::uint32_t value) {
  ++writes_;
  Region* r = find(address);
  if (r == nullptr) return false;
  const std::uint32_t offset = address - r->base;
  if (diagnostics_.tracing())
    diagnostics_.trace(clock_.now(), fmt::format("W{} {:<16} <- 0x{:08X}", size, describe(address), value));
  if (!clocked(*r)) {
    diagnostics_.violation(clock_.now(), fmt::format("write of 0x{:X} to {} while {} is not clocked", value,
                                                     describe(address), r->block->name()));
    return true;
  }
  if (size != 4 && !r->block->narrow_access()) {
    diagnostics_.violation(clock_.now(), fmt::format("{}-byte write of 0x{:X} to {}: only word writes are modelled",
                                                     size, value, describe(address)));
    return true;
  }
  if (!r->block->write(offset, size, value))
    diagnostics_.violation(clock_.now(),
                           fmt::format("{}-byte write of 0x{:X} to unknown register {}", size, value, describe(address)));
  return true;
}

std::vector<std::uint32_t> Bus::pages() const {
  std::set<std::uint32_t> pages;
  for (const auto& r : regions_) {
    for (std::uint64_t p = r.base & ~0xFFFull; p < std::uint64_t{r.base} + r.size; p += 0x1000) pages.insert(static_cast<std::uint32_t>(p));
  }
  return {pages.begin(), pages.end()};
}

}  // namespace emu
