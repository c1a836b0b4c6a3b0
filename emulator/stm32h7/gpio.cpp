#include "gpio.h"

namespace emu {

namespace {
constexpr std::uint32_t kModer = 0x00, kOtyper = 0x04, kPupdr = 0x0C, kIdr = 0x10, kOdr = 0x14, kBsrr = 0x18;

struct ResetValues {
  std::uint32_t moder, ospeedr, pupdr;
};
ResetValues reset_values(unsigned port) {
  if (port == 0) return {0xABFFFFFFu, 0x0C000000u, 0x64000000u};  // PA13/14/15: debug port
  if (port == 1) return {0xFFFFFEBFu, 0x000000C0u, 0x00000100u};  // PB3/PB4: debug port
  return {0xFFFFFFFFu, 0, 0};
}
}  // namespace

GpioPort::GpioPort(unsigned port)
    : port_(port),
      name_(std::string("GPIO") + static_cast<char>('A' + port)),
      regs_({{0x00, "MODER", reset_values(port).moder, 0xFFFFFFFFu},
             {0x04, "OTYPER", 0, 0xFFFFu},
             {0x08, "OSPEEDR", reset_values(port).ospeedr, 0xFFFFFFFFu},
             {0x0C, "PUPDR", reset_values(port).pupdr, 0xFFFFFFFFu},
             {0x10, "IDR", 0, 0},
             {0x14, "ODR", 0, 0xFFFFu},
             {0x18, "BSRR", 0, 0},
             {0x1C, "LCKR", 0, 0x1FFFFu},
             {0x20, "AFRL", 0, 0xFFFFFFFFu},
             {0x24, "AFRH", 0, 0xFFFFFFFFu}}) {
  for (unsigned n = 0; n < 16; ++n) {
    pins_[n].port = this;
    pins_[n].number = n;
    last_level_[n] = level(n);
    last_drive_[n] = drive(n);
  }
}

void GpioPort::Pin::set_board_level(bool high) {
  port->board_level_[number] = high;
  port->update();
}

void GpioPort::connect(unsigned n, PinListener* listener) {
  listeners_[n] = listener;
  update();
}

unsigned GpioPort::alternate_function(unsigned n) const {
  return (regs_.get(n < 8 ? 0x20 : 0x24) >> (4 * (n % 8))) & 0xFu;
}

PinDrive GpioPort::drive(unsigned n) const {
  if (mode(n) != 1) return PinDrive::Released;
  const bool high = (regs_.get(kOdr) >> n) & 1u;
  const bool open_drain = (regs_.get(kOtyper) >> n) & 1u;
  if (high) return open_drain ? PinDrive::Released : PinDrive::High;
  return PinDrive::Low;
}

bool GpioPort::level(unsigned n) const {
  if (listeners_[n] != nullptr && listeners_[n]->pulls_low()) return false;
  switch (drive(n)) {
    case PinDrive::Low: return false;
    case PinDrive::High: return true;
    case PinDrive::Released: break;
  }
  if (board_level_[n]) return *board_level_[n];
  return ((regs_.get(kPupdr) >> (2 * n)) & 3u) == 1u;
}

void GpioPort::update() {
  for (unsigned n = 0; n < 16; ++n) {
    const PinDrive d = drive(n);
    if (d != last_drive_[n]) {
      last_drive_[n] = d;
      if (listeners_[n] != nullptr) listeners_[n]->chip_drive_changed(d);
    }
  }
  for (unsigned n = 0; n < 16; ++n) {
    const bool l = level(n);
    if (l != last_level_[n]) {
      last_level_[n] = l;
      if (on_level_change) on_level_change(n, l);
    }
  }
}

std::optional<std::uint32_t> GpioPort::read(std::uint32_t offset, unsigned) {
  if (!regs_.has(offset)) return std::nullopt;
  if (offset == kIdr) {
    for (PinListener* listener : listeners_)
      if (listener != nullptr) listener->chip_read_level();
    std::uint32_t v = 0;
    for (unsigned n = 0; n < 16; ++n)
      if (mode(n) != 3 && level(n)) v |= 1u << n;
    return v;
  }
  if (offset == kBsrr) return 0u;
  return regs_.get(offset);
}

bool GpioPort::write(std::uint32_t offset, unsigned, std::uint32_t value) {
  if (!regs_.has(offset)) return false;
  if (offset == kBsrr) {
    const std::uint32_t set = value & 0xFFFFu, reset = (value >> 16) & ~set;
    regs_.set(kOdr, (regs_.get(kOdr) | set) & ~reset & 0xFFFFu);
  } else {
    regs_.write(offset, value);
  }
  if (offset == kModer || offset == kOtyper || offset == kPupdr || offset == kOdr || offset == kBsrr) update();
  return true;
}

}  // namespace emu
