/*
 * Turns the timing of the master's edges into a one-wire dialogue. master_drive measures each low
 * pulse: a long one is a reset, and shorter ones are write slots gathered into bytes for on_byte,
 * which picks the next state. While sending, a falling edge opens a read slot instead, and
 * pulls_low reports the low window it leaves. Edges must come in time order, since a pulse is
 * measured from the last falling edge.
 */
#include "ds18b20_slave.h"

namespace host {
namespace {
constexpr std::uint64_t RESET_MIN_NS = 480 * NS_PER_US;
constexpr std::uint64_t PRESENCE_WAIT_NS = 30 * NS_PER_US;
constexpr std::uint64_t PRESENCE_NS = 120 * NS_PER_US;
constexpr std::uint64_t WRITE_ONE_MAX_NS = 15 * NS_PER_US;
constexpr std::uint64_t READ_ZERO_HOLD_NS = 30 * NS_PER_US;
}  // namespace

Ds18b20Slave::Ds18b20Slave() {
  scratchpad_ = {0x50, 0x05, 0x4B, 0x46, 0x7F, 0xFF, 0x0C, 0x10, 0x00};
  scratchpad_[8] = crc8(scratchpad_.data(), 8);
}

std::uint8_t Ds18b20Slave::crc8(const std::uint8_t* bytes, std::size_t count) {
  std::uint8_t crc = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t byte = bytes[i];
    for (int bit = 0; bit < 8; ++bit) {
      const bool mix = ((crc ^ byte) & 1u) != 0;
      crc = static_cast<std::uint8_t>(crc >> 1);
      // 0x8C is the polynomial x^8 + x^5 + x^4 + 1 with its bits reversed, because the lowest bit
      // is taken first.
      if (mix) crc ^= 0x8C;
      byte = static_cast<std::uint8_t>(byte >> 1);
    }
  }
  return crc;
}

bool Ds18b20Slave::pulls_low(std::uint64_t t_ns) {
  if (holds_line_low) return true;
  if (presence_never_ends && low_from_ != 0 && t_ns >= low_from_) return true;
  return t_ns >= low_from_ && t_ns < low_until_;
}

// Runs only on a master edge, so a finished result reaches the scratchpad at the first edge at or
// after its due time.
void Ds18b20Slave::finish_conversion(std::uint64_t t_ns) {
  if (!converting_ || t_ns < conversion_done_at_) return;
  converting_ = false;
  scratchpad_[0] = static_cast<std::uint8_t>(converting_value_ & 0xFF);
  scratchpad_[1] = static_cast<std::uint8_t>(converting_value_ >> 8);
  scratchpad_[8] = crc8(scratchpad_.data(), 8);
}

void Ds18b20Slave::master_drive(bool released, std::uint64_t t_ns) {
  if (absent) return;
  finish_conversion(t_ns);
  if (!released) {
    fell_at_ = t_ns;
    // After the 72nd bit nothing pulls the line low, so further read slots give ones.
    if (state_ == State::Sending && send_bit_ < sending_.size() * 8) {
      const bool bit = (sending_[send_bit_ / 8] >> (send_bit_ % 8)) & 1u;
      ++send_bit_;
      if (!bit) {
        low_from_ = t_ns;
        low_until_ = t_ns + READ_ZERO_HOLD_NS;
      }
    }
    return;
  }
  const std::uint64_t low_ns = t_ns - fell_at_;
  if (low_ns >= RESET_MIN_NS) {
    ++resets;
    state_ = State::RomCommand;
    bits_ = 0;
    shift_ = 0;
    low_from_ = t_ns + PRESENCE_WAIT_NS;
    low_until_ = low_from_ + PRESENCE_NS;
    return;
  }
  if (state_ != State::RomCommand && state_ != State::FunctionCommand) return;
  const std::uint8_t bit = low_ns < WRITE_ONE_MAX_NS ? 1 : 0;
  slots.push_back(bit);
  // Bits arrive lowest first and move down from bit 7: 0x44 comes as 0, 0, 1, 0, 0, 0, 1, 0.
  shift_ = static_cast<std::uint8_t>((shift_ >> 1) | (bit << 7));
  if (++bits_ == 8) {
    bits_ = 0;
    received.push_back(shift_);
    on_byte(shift_, t_ns);
  }
}

void Ds18b20Slave::on_byte(std::uint8_t byte, std::uint64_t t_ns) {
  if (state_ == State::RomCommand) {
    state_ = byte == 0xCC ? State::FunctionCommand : State::Idle;
    return;
  }
  if (byte == 0x44) {
    ++conversions;
    converting_ = true;
    // Fixed at the start, so a temperature set during the conversion does not change its result.
    converting_value_ = measured_;
    conversion_done_at_ = t_ns + conversion_ns;
    state_ = State::Idle;
  } else if (byte == 0xBE) {
    sending_.assign(scratchpad_.begin(), scratchpad_.end());
    // Only the copy being sent is altered; the scratchpad keeps its valid CRC.
    if (corrupt_crc || corrupt_crc_reads > 0) sending_[8] = static_cast<std::uint8_t>(sending_[8] ^ 0x01);
    if (corrupt_crc_reads > 0) --corrupt_crc_reads;
    send_bit_ = 0;
    state_ = State::Sending;
  } else {
    state_ = State::Idle;
  }
}

}  // namespace host
