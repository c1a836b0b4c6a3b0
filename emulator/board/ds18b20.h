// A DS18B20 thermometer on the one-wire line PC1, powered from its own supply
// (not parasitic), with an external pull-up: the line is high unless the chip
// drives it low or the device pulls it low (open drain).
//
// The device follows the chip's drive of the pin (chip_drive_changed) on the
// EventQueue clock, and tells the chip when its own pull changes
// (PinInput::board_pull_changed). Callers must have run the queue up to the
// current time before they report a change.
//
// A device with answers_from set stays silent until then and does not see the
// line; from then on it behaves as one just powered up.
//
// Protocol (times from the datasheet, device side):
// - A master low of >= 480 us is a reset, wherever it falls. presence_delay
//   after its rise the device pulls the line low for presence_width.
// - After presence it takes a ROM command (8 write slots, LSB first); only
//   skip ROM (0xCC) is known. Then a function command: convert T (0x44) starts
//   a conversion of conversion_time (read slots return 0 while it runs, then
//   1); read scratchpad (0xBE) sends the 9 bytes LSB first, then 1s. An
//   unknown command is recorded and the device ignores the line until reset.
// - Write slot: the device samples write_sample after the falling edge, so a
//   master low shorter than that writes 1, a longer one writes 0.
// - Read slot: at the falling edge the device pulls low for read_zero_hold to
//   send a 0, and leaves the line alone to send a 1.
// - Scratchpad: temperature LSB, MSB, TH 0x4B, TL 0x46, config 0x7F (12 bit),
//   0xFF, 0x0C, 0x10, CRC-8 (x^8+x^5+x^4+1, reflected) of the first 8. The
//   temperature register holds 0x0550 (85 C) until the first conversion ends;
//   a conversion stores round(temperature_c * 16) (clamped to -55..125 C) as
//   it ends, so a read while one runs sends the previous contents. With
//   damage_every = n, every n-th read scratchpad goes out with bit 0 of the
//   temperature flipped under the CRC of the true contents, as a noisy line
//   delivers it: a master that checks the CRC rejects it, one that does not
//   reports 1/16 C off.
//
// Timing corners: presence_delay (15-60 us), presence_width (60-240 us) and
// read_zero_hold (15 us at least) can be set anywhere in the datasheet's
// range, so a master that samples presence at one fixed moment, or a read
// slot late, fails at some corner while one inside the datasheet's windows
// works at all of them.
//
// Timing checks, once the device has been reset (before its first reset the
// device ignores anything but a reset pulse, as the chip's pin set-up glitches
// the line there): a master low < 1 us; a low of 15-60 us (neither a 1 nor a
// 0); 120-480 us (neither a slot nor a reset); a slot shorter than 60 us plus
// 1 us of recovery from the previous falling edge; a falling edge less than
// 480 us after a reset's rise (presence phase); in a read slot, a master low
// over 15 us or a sample (chip_read_level) more than 15 us after the edge.
// And what a probe's exception trace beside PC1 shows: an exception the chip's
// core entered (chip_exception_entered) inside a write-1's low, or between a
// read slot's falling edge and the chip's sample. A handler there adds its whole
// length to the phase the device times, so a slot is safe only while every
// handler stays short; a master keeps those phases free of interrupts.
// Each is recorded; with fatal_violations the fatal handler runs too.
// Contention (the chip drives the line high while the device pulls it low) is
// only counted, apart from the violations and never fatal: the firmware's read
// slot drives the line high for a moment before it releases it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "../cpu/event_queue.h"
#include "board_ports.h"

namespace emu {

// Dallas/Maxim CRC-8 (x^8 + x^5 + x^4 + 1, reflected, initial value 0).
std::uint8_t onewire_crc8(const std::uint8_t* data, std::size_t length);

class Ds18b20 final : public PinListener {
 public:
  struct Settings {
    double temperature_c = 23.5;
    bool absent = false;     // no device: never pulls the line low
    bool stuck_low = false;  // fault: the device holds the line low for good
    // Silent (as if absent) before this time, e.g. a sensor plugged in or powered late;
    // it then starts from power-on, its register at 85 C.
    Picoseconds answers_from = 0;
    Picoseconds presence_delay = 30 * kMicrosecond;   // datasheet 15-60 us
    Picoseconds presence_width = 120 * kMicrosecond;  // datasheet 60-240 us
    Picoseconds write_sample = 30 * kMicrosecond;     // datasheet 15-60 us
    Picoseconds read_zero_hold = 30 * kMicrosecond;   // datasheet: valid for 15 us at least
    Picoseconds conversion_time = 750 * kMillisecond;
    std::uint32_t damage_every = 0;  // every n-th read scratchpad is sent damaged (0: none)
    bool fatal_violations = false;
    std::size_t history_limit = 256;  // violations and command bytes kept
  };

  enum class Violation : std::uint8_t {
    LowTooShort,           // master low < 1 us
    AmbiguousLow,          // 15-60 us: neither a write-1 nor a write-0
    LowTooLong,            // 120-480 us: neither a slot nor a reset
    SlotTooShort,          // < 61 us from the previous slot's falling edge
    RecoveryTooShort,      // line high < 1 us before a falling edge
    PresencePhaseTooShort, // falling edge < 480 us after a reset's rise
    ReadLowTooLong,        // read slot: master low > 15 us
    LateSample,            // read slot: chip sampled > 15 us after the edge
    ExceptionInWriteOne,   // the core entered an exception while a write-1 held the line low
    ExceptionBeforeSample, // ... between a read slot's falling edge and the chip's sample
  };

  struct ViolationRecord {
    Picoseconds time;
    Violation kind;
    Picoseconds measured;  // the duration that broke the rule
  };

  struct CommandByte {
    Picoseconds time;  // end of its last slot
    std::uint8_t byte;
  };

  using FatalHandler = std::function<void(const ViolationRecord&)>;

  Ds18b20(EventQueue& queue, PinInput& line, Settings settings);
  Ds18b20(const Ds18b20&) = delete;
  Ds18b20& operator=(const Ds18b20&) = delete;

  void chip_drive_changed(PinDrive drive) override;
  bool pulls_low() const override;
  void chip_read_level() override;
  // The chip's core entered an exception (tail-chains included), now.
  void chip_exception_entered();

  void set_temperature(double celsius) { settings_.temperature_c = celsius; }
  void set_absent(bool absent);
  void set_stuck_low(bool stuck);
  void set_damage_every(std::uint32_t reads) { settings_.damage_every = reads; }
  // Runs on a violation when fatal_violations is set; default: message + abort.
  void set_fatal_handler(FatalHandler handler) { fatal_handler_ = std::move(handler); }

  // The 9 bytes a read scratchpad would send now.
  std::array<std::uint8_t, 9> scratchpad() const;
  std::uint16_t temperature_register() const { return temperature_register_; }
  bool converting() const;
  std::uint32_t resets_seen() const { return resets_; }
  std::uint32_t presence_pulses() const { return presences_; }
  std::uint32_t conversions_started() const { return conversions_; }
  std::uint32_t scratchpad_reads() const { return scratchpad_reads_; }
  std::uint32_t damaged_reads() const { return damaged_reads_; }
  const std::deque<ViolationRecord>& violations() const { return violations_; }
  std::uint32_t violation_count() const { return violation_count_; }
  // Times the chip drove the line high while the device pulled it low.
  std::uint32_t contention_count() const { return contentions_; }
  // ROM and function command bytes received, oldest first.
  const std::deque<CommandByte>& commands() const { return commands_; }
  const Settings& settings() const { return settings_; }

  static const char* name(Violation kind);

 private:
  enum class Phase : std::uint8_t { Unreset, Presence, RomCommand, FunctionCommand, ReadScratchpad, ConvertStatus,
                                    Ignoring };

  void master_fell(Picoseconds now);
  void master_rose(Picoseconds now);
  void reset_detected(Picoseconds now);
  void written_bit(bool bit, Picoseconds now);
  void command_byte(std::uint8_t byte, Picoseconds now);
  bool next_read_bit();
  std::array<std::uint8_t, 9> scratchpad_as_sent();
  void set_pull(bool low);
  void report(Violation kind, Picoseconds measured);
  bool silent() const { return settings_.absent || queue_.now() < settings_.answers_from; }

  EventQueue& queue_;
  PinInput& line_;
  Settings settings_;
  FatalHandler fatal_handler_;

  PinDrive drive_ = PinDrive::Released;
  bool pulling_ = false;
  std::optional<EventQueue::Id> pull_event_;
  Phase phase_ = Phase::Unreset;

  Picoseconds master_low_since_ = 0;
  Picoseconds line_high_since_ = 0;
  std::optional<Picoseconds> last_slot_edge_;
  std::optional<Picoseconds> reset_rise_;
  std::optional<Picoseconds> read_slot_edge_;  // the read slot whose sample is pending
  bool slot_is_read_ = false;
  bool exception_in_slot_ = false;  // since this slot's falling edge, before its sample or rise

  std::uint8_t shift_ = 0;
  unsigned bit_count_ = 0;
  std::array<std::uint8_t, 9> sending_{};
  std::size_t send_bit_ = 0;

  std::uint16_t temperature_register_ = 0x0550;
  std::optional<Picoseconds> conversion_end_;
  std::optional<EventQueue::Id> conversion_event_;

  std::uint32_t resets_ = 0;
  std::uint32_t presences_ = 0;
  std::uint32_t conversions_ = 0;
  std::uint32_t scratchpad_reads_ = 0;
  std::uint32_t damaged_reads_ = 0;
  std::uint32_t violation_count_ = 0;
  std::uint32_t contentions_ = 0;
  std::deque<ViolationRecord> violations_;
  std::deque<CommandByte> commands_;
};

}  // namespace emu
