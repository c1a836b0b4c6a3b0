// A DS18B20 on the one-wire line, as the host stand-in's device on PC1: it times the
// master's pulses on the virtual clock and answers as the datasheet says (presence
// 30-150 us after a reset, read-slot zeros held 30 us from the falling edge).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "hal_host.h"

namespace host {

class Ds18b20Slave : public OneWireDevice {
 public:
  Ds18b20Slave();

  // The temperature around the device (raw register value, 1/16 C); a conversion
  // measures it when it starts and stores it when it ends.
  void set_temperature(std::uint16_t raw) { measured_ = raw; }
  // The scratchpad as the device holds it now (power-on: 85 C).
  const std::array<std::uint8_t, 9>& scratchpad() const { return scratchpad_; }

  bool absent = false;            // never answers: no presence pulse
  bool holds_line_low = false;    // a line shorted low
  bool presence_never_ends = false;
  bool corrupt_crc = false;       // sends a wrong CRC byte
  int corrupt_crc_reads = 0;      // ... in this many scratchpad reads from now
  std::uint64_t conversion_ns = 750 * NS_PER_MS;

  std::vector<std::uint8_t> slots;     // bits the master wrote, in order
  std::vector<std::uint8_t> received;  // bytes the master wrote, in order
  std::uint32_t resets = 0;
  std::uint32_t conversions = 0;

  void master_drive(bool released, std::uint64_t t_ns) override;
  bool pulls_low(std::uint64_t t_ns) override;

  static std::uint8_t crc8(const std::uint8_t* bytes, std::size_t count);

 private:
  enum class State { Idle, RomCommand, FunctionCommand, Sending };
  void on_byte(std::uint8_t byte, std::uint64_t t_ns);
  void finish_conversion(std::uint64_t t_ns);

  State state_ = State::Idle;
  std::uint64_t fell_at_ = 0;
  std::uint64_t low_until_ = 0;
  std::uint64_t low_from_ = 0;
  std::uint8_t shift_ = 0;
  int bits_ = 0;
  std::vector<std::uint8_t> sending_;
  std::size_t send_bit_ = 0;
  bool converting_ = false;
  std::uint64_t conversion_done_at_ = 0;
  std::uint16_t measured_ = 0x0550;
  std::uint16_t converting_value_ = 0;
  std::array<std::uint8_t, 9> scratchpad_{};
};

}  // namespace host
