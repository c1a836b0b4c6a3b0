#include "ds18b20.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace emu {

namespace {

constexpr Picoseconds kResetLow = 480 * kMicrosecond;       // tRSTL min
constexpr Picoseconds kPresencePhase = 480 * kMicrosecond;  // tRSTH min
constexpr Picoseconds kMinLow = 1 * kMicrosecond;           // tLOW1 / tINIT min
constexpr Picoseconds kWriteOneMax = 15 * kMicrosecond;     // tLOW1 max
constexpr Picoseconds kWriteZeroMin = 60 * kMicrosecond;    // tLOW0 min
constexpr Picoseconds kSlotMax = 120 * kMicrosecond;        // tLOW0 max, tSLOT max
constexpr Picoseconds kSlotMin = 60 * kMicrosecond;         // tSLOT min
constexpr Picoseconds kRecoveryMin = 1 * kMicrosecond;      // tREC min
constexpr Picoseconds kReadValid = 15 * kMicrosecond;       // tRDV

constexpr std::uint8_t kSkipRom = 0xCC;
constexpr std::uint8_t kConvertT = 0x44;
constexpr std::uint8_t kReadScratchpad = 0xBE;

constexpr std::uint8_t kAlarmHigh = 0x4B;
constexpr std::uint8_t kAlarmLow = 0x46;
constexpr std::uint8_t kConfig12Bit = 0x7F;

std::uint16_t temperature_to_register(double celsius) {
  const double clamped = std::clamp(celsius, -55.0, 125.0);
  return static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(clamped * 16.0)));
}

template <typename T>
void keep_bounded(std::deque<T>& record, T entry, std::size_t limit) {
  record.push_back(entry);
  while (record.size() > limit) record.pop_front();
}

}  // namespace

std::uint8_t onewire_crc8(const std::uint8_t* data, std::size_t length) {
  std::uint8_t crc = 0;
  for (std::size_t i = 0; i < length; ++i) {
    std::uint8_t byte = data[i];
    for (int bit = 0; bit < 8; ++bit) {
      const bool mix = ((crc ^ byte) & 0x01) != 0;
      crc >>= 1;
      if (mix) crc ^= 0x8C;  // x^8 + x^5 + x^4 + 1, reflected
      byte >>= 1;
    }
  }
  return crc;
}

const char* Ds18b20::name(Violation kind) {
  switch (kind) {
    case Violation::LowTooShort: return "low shorter than 1 us";
    case Violation::AmbiguousLow: return "low of 15-60 us (neither a 1 nor a 0)";
    case Violation::LowTooLong: return "low of 120-480 us (neither a slot nor a reset)";
    case Violation::SlotTooShort: return "slot shorter than 60 us + 1 us recovery";
    case Violation::RecoveryTooShort: return "recovery shorter than 1 us";
    case Violation::PresencePhaseTooShort: return "falling edge within 480 us of a reset's rise";
    case Violation::ReadLowTooLong: return "read slot held low over 15 us";
    case Violation::LateSample: return "read slot sampled over 15 us after its edge";
    case Violation::ExceptionInWriteOne: return "exception entered inside a write-1's low";
    case Violation::ExceptionBeforeSample: return "exception entered between a read slot's edge and its sample";
  }
  return "?";
}

Ds18b20::Ds18b20(EventQueue& queue, PinInput& line, Settings settings)
    : queue_(queue), line_(line), settings_(std::move(settings)) {}

bool Ds18b20::pulls_low() const { return !silent() && (settings_.stuck_low || pulling_); }

bool Ds18b20::converting() const { return conversion_end_.has_value(); }

std::array<std::uint8_t, 9> Ds18b20::scratchpad() const {
  std::array<std::uint8_t, 9> pad{static_cast<std::uint8_t>(temperature_register_),
                                  static_cast<std::uint8_t>(temperature_register_ >> 8),
                                  kAlarmHigh,
                                  kAlarmLow,
                                  kConfig12Bit,
                                  0xFF,
                                  0x0C,
                                  0x10,
                                  0};
  pad[8] = onewire_crc8(pad.data(), 8);
  return pad;
}

void Ds18b20::set_absent(bool absent) {
  settings_.absent = absent;
  if (pull_event_) queue_.cancel(*pull_event_);
  pull_event_.reset();
  pulling_ = false;
  phase_ = Phase::Unreset;
  line_.board_pull_changed();
}

void Ds18b20::set_stuck_low(bool stuck) {
  settings_.stuck_low = stuck;
  line_.board_pull_changed();
}

void Ds18b20::chip_drive_changed(PinDrive drive) {
  const Picoseconds now = queue_.now();
  const bool was_low = drive_ == PinDrive::Low;
  drive_ = drive;
  if (silent()) return;
  if (!was_low && drive == PinDrive::Low) master_fell(now);
  if (was_low && drive != PinDrive::Low) master_rose(now);
  if (drive == PinDrive::High && pulls_low()) ++contentions_;
}

void Ds18b20::master_fell(Picoseconds now) {
  master_low_since_ = now;
  slot_is_read_ = false;
  exception_in_slot_ = false;
  read_slot_edge_.reset();
  if (phase_ == Phase::Unreset) return;

  if (reset_rise_) {
    if (now - *reset_rise_ < kPresencePhase) report(Violation::PresencePhaseTooShort, now - *reset_rise_);
    reset_rise_.reset();
  } else if (last_slot_edge_ && now - *last_slot_edge_ < kSlotMin + kRecoveryMin) {
    report(Violation::SlotTooShort, now - *last_slot_edge_);
  }
  if (!pulls_low() && now - line_high_since_ < kRecoveryMin) {
    report(Violation::RecoveryTooShort, now - line_high_since_);
  }
  last_slot_edge_ = now;

  if (phase_ == Phase::ReadScratchpad || phase_ == Phase::ConvertStatus) {
    slot_is_read_ = true;
    read_slot_edge_ = now;
    if (!next_read_bit()) {
      set_pull(true);
      pull_event_ = queue_.after(settings_.read_zero_hold, [this] {
        pull_event_.reset();
        set_pull(false);
      });
    }
  }
}

void Ds18b20::master_rose(Picoseconds now) {
  const Picoseconds low = now - master_low_since_;
  if (!pulls_low()) line_high_since_ = now;
  if (low >= kResetLow) {
    reset_detected(now);
    return;
  }
  if (phase_ == Phase::Unreset || phase_ == Phase::Presence) return;

  if (low < kMinLow) {
    report(Violation::LowTooShort, low);
  } else if (low > kSlotMax) {
    report(Violation::LowTooLong, low);
  } else if (slot_is_read_ && low > kReadValid) {
    report(Violation::ReadLowTooLong, low);
  } else if (!slot_is_read_ && low > kWriteOneMax && low < kWriteZeroMin) {
    report(Violation::AmbiguousLow, low);
  } else if (!slot_is_read_ && low <= kWriteOneMax && exception_in_slot_) {
    report(Violation::ExceptionInWriteOne, low);
  }
  if (phase_ == Phase::RomCommand || phase_ == Phase::FunctionCommand) written_bit(low < settings_.write_sample, now);
}

void Ds18b20::reset_detected(Picoseconds now) {
  ++resets_;
  if (pull_event_) queue_.cancel(*pull_event_);
  set_pull(false);
  phase_ = Phase::Presence;
  reset_rise_ = now;
  last_slot_edge_.reset();
  read_slot_edge_.reset();
  shift_ = 0;
  bit_count_ = 0;
  pull_event_ = queue_.after(settings_.presence_delay, [this] {
    ++presences_;
    set_pull(true);
    pull_event_ = queue_.after(settings_.presence_width, [this] {
      pull_event_.reset();
      set_pull(false);
      phase_ = Phase::RomCommand;
    });
  });
}

void Ds18b20::written_bit(bool bit, Picoseconds now) {
  shift_ = static_cast<std::uint8_t>(shift_ | (bit ? 1u << bit_count_ : 0u));
  if (++bit_count_ < 8) return;
  const std::uint8_t byte = shift_;
  shift_ = 0;
  bit_count_ = 0;
  command_byte(byte, now);
}

void Ds18b20::command_byte(std::uint8_t byte, Picoseconds now) {
  keep_bounded(commands_, CommandByte{now, byte}, settings_.history_limit);
  if (phase_ == Phase::RomCommand) {
    phase_ = byte == kSkipRom ? Phase::FunctionCommand : Phase::Ignoring;
    return;
  }
  switch (byte) {
    case kConvertT:
      ++conversions_;
      if (conversion_event_) queue_.cancel(*conversion_event_);
      conversion_end_ = now + settings_.conversion_time;
      conversion_event_ = queue_.at(*conversion_end_, [this] {
        temperature_register_ = temperature_to_register(settings_.temperature_c);
        conversion_end_.reset();
        conversion_event_.reset();
      });
      phase_ = Phase::ConvertStatus;
      break;
    case kReadScratchpad:
      sending_ = scratchpad_as_sent();
      send_bit_ = 0;
      phase_ = Phase::ReadScratchpad;
      break;
    default:
      phase_ = Phase::Ignoring;
      break;
  }
}

std::array<std::uint8_t, 9> Ds18b20::scratchpad_as_sent() {
  std::array<std::uint8_t, 9> pad = scratchpad();
  ++scratchpad_reads_;
  if (settings_.damage_every != 0 && scratchpad_reads_ % settings_.damage_every == 0) {
    pad[0] ^= 0x01;  // the CRC byte still belongs to the true contents
    ++damaged_reads_;
  }
  return pad;
}

bool Ds18b20::next_read_bit() {
  if (phase_ == Phase::ConvertStatus) return !converting();
  if (send_bit_ >= sending_.size() * 8) return true;
  const bool bit = ((sending_[send_bit_ / 8] >> (send_bit_ % 8)) & 1) != 0;
  ++send_bit_;
  return bit;
}

void Ds18b20::chip_read_level() {
  if (!read_slot_edge_) return;
  const Picoseconds since_edge = queue_.now() - *read_slot_edge_;
  read_slot_edge_.reset();
  if (since_edge > kReadValid) {
    report(Violation::LateSample, since_edge);
  } else if (exception_in_slot_) {
    report(Violation::ExceptionBeforeSample, since_edge);
  }
}

void Ds18b20::chip_exception_entered() {
  // A write-0's low may take one (it lasts 60-120 us); whether the low was a 1 is
  // known at its rise.
  if (drive_ == PinDrive::Low || read_slot_edge_) exception_in_slot_ = true;
}

void Ds18b20::set_pull(bool low) {
  if (low == pulling_) return;
  pulling_ = low;
  if (!low && drive_ != PinDrive::Low) line_high_since_ = queue_.now();
  if (low && drive_ == PinDrive::High) ++contentions_;
  line_.board_pull_changed();
}

void Ds18b20::report(Violation kind, Picoseconds measured) {
  ++violation_count_;
  const ViolationRecord record{queue_.now(), kind, measured};
  keep_bounded(violations_, record, settings_.history_limit);
  if (!settings_.fatal_violations) return;
  if (fatal_handler_) {
    fatal_handler_(record);
    return;
  }
  std::fprintf(stderr, "DS18B20: %s (%.3f us) at %.3f us\n", name(kind), static_cast<double>(measured) / 1e6,
               static_cast<double>(record.time) / 1e6);
  std::abort();
}

}  // namespace emu
