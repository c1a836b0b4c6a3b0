#include "board/ds18b20.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <vector>

#include "fakes.h"

namespace emu {
namespace {

using test::FakePin;

// A one-wire master scripted on the event queue, with the timings of the
// firmware's driver (the chip's pin set-up time taken as zero).
class Master {
 public:
  Master(EventQueue& queue, FakePin& pin) : queue_(queue), pin_(pin) {}

  void wait_us(double us) { queue_.run_until(queue_.now() + static_cast<Picoseconds>(std::llround(us * 1e6))); }
  void drive(PinDrive drive) { pin_.chip_drives(drive); }

  void reset() {
    drive(PinDrive::Low);
    wait_us(750);
    drive(PinDrive::High);
    wait_us(15);
  }
  // Presence check: polls as the firmware does; true when a device answered.
  bool check() {
    drive(PinDrive::Released);
    int retry = 0;
    while (pin_.read() && retry < 200) {
      ++retry;
      wait_us(1);
    }
    if (retry >= 200) return false;
    retry = 0;
    while (!pin_.read() && retry < 240) {
      ++retry;
      wait_us(1);
    }
    wait_us(480);
    return true;
  }
  // A slot with the given low and high times (the bit is in the timing).
  void slot(double low_us, double high_us) {
    drive(PinDrive::Low);
    wait_us(low_us);
    drive(PinDrive::High);
    wait_us(high_us);
  }
  void write_bit(bool bit) { slot(bit ? 2 : 60, bit ? 60 : 2); }
  void write_byte(std::uint8_t byte) {
    for (int i = 0; i < 8; ++i) write_bit(((byte >> i) & 1) != 0);
  }
  bool read_bit(double sample_us = 14) {
    drive(PinDrive::Low);
    wait_us(2);
    drive(PinDrive::Released);
    wait_us(sample_us - 2);
    const bool bit = pin_.read();
    wait_us(64 - sample_us);
    return bit;
  }
  std::uint8_t read_byte() {
    std::uint8_t byte = 0;
    for (int i = 0; i < 8; ++i) byte = static_cast<std::uint8_t>((byte >> 1) | (read_bit() ? 0x80 : 0));
    return byte;
  }
  std::array<std::uint8_t, 9> read_scratchpad() {
    reset();
    check();
    write_byte(0xCC);
    write_byte(0xBE);
    std::array<std::uint8_t, 9> pad{};
    for (auto& b : pad) b = read_byte();
    return pad;
  }
  void convert() {
    reset();
    check();
    write_byte(0xCC);
    write_byte(0x44);
  }

 private:
  EventQueue& queue_;
  FakePin& pin_;
};

class Ds18b20Test : public ::testing::Test {
 protected:
  Ds18b20& make(Ds18b20::Settings settings = {}) {
    device_.emplace(queue, pin, settings);
    pin.listener = &*device_;
    return *device_;
  }

  EventQueue queue;
  FakePin pin{queue};
  Master master{queue, pin};
  std::optional<Ds18b20> device_;
};

TEST(OneWireCrc, MatchesTheDallasCrcOfAPowerOnScratchpad) {
  const std::array<std::uint8_t, 8> pad{0x50, 0x05, 0x4B, 0x46, 0x7F, 0xFF, 0x0C, 0x10};
  EXPECT_EQ(onewire_crc8(pad.data(), pad.size()), 0x1C);
}

TEST_F(Ds18b20Test, AnswersAResetWithAPresencePulseInsideTheDatasheetWindow) {
  Ds18b20& device = make();
  master.drive(PinDrive::Low);
  master.wait_us(500);
  const Picoseconds rise = queue.now();
  master.drive(PinDrive::Released);
  master.wait_us(500);

  ASSERT_EQ(pin.pulls.size(), 2u);
  EXPECT_FALSE(pin.pulls[0].high);
  const Picoseconds wait = pin.pulls[0].time - rise;
  const Picoseconds width = pin.pulls[1].time - pin.pulls[0].time;
  EXPECT_GE(wait, 15 * kMicrosecond);
  EXPECT_LE(wait, 60 * kMicrosecond);
  EXPECT_GE(width, 60 * kMicrosecond);
  EXPECT_LE(width, 240 * kMicrosecond);
  EXPECT_EQ(device.resets_seen(), 1u);
  EXPECT_EQ(device.presence_pulses(), 1u);
  EXPECT_TRUE(device.violations().empty());
}

TEST_F(Ds18b20Test, APulseShorterThanAResetGetsNoPresence) {
  make();
  master.drive(PinDrive::Low);
  master.wait_us(470);
  master.drive(PinDrive::Released);
  master.wait_us(500);
  EXPECT_TRUE(pin.pulls.empty());
}

TEST_F(Ds18b20Test, DecodesTheSkipRomSlotSequence) {
  Ds18b20& device = make();
  master.reset();
  ASSERT_TRUE(master.check());
  for (const bool bit : {false, false, true, true, false, false, true, true}) master.write_bit(bit);  // 0xCC
  master.write_byte(0xBE);
  ASSERT_EQ(device.commands().size(), 2u);
  EXPECT_EQ(device.commands()[0].byte, 0xCC);
  EXPECT_EQ(device.commands()[1].byte, 0xBE);
  EXPECT_TRUE(device.violations().empty());
}

TEST_F(Ds18b20Test, ReadsThePowerOnScratchpadWithItsCrc) {
  Ds18b20& device = make();
  const auto pad = master.read_scratchpad();
  EXPECT_EQ(pad, (std::array<std::uint8_t, 9>{0x50, 0x05, 0x4B, 0x46, 0x7F, 0xFF, 0x0C, 0x10, 0x1C}));
  EXPECT_EQ(onewire_crc8(pad.data(), 9), 0);  // CRC over all nine bytes checks to zero
  EXPECT_EQ(master.read_byte(), 0xFF);          // past the scratchpad the device sends 1s
  EXPECT_TRUE(device.violations().empty());
}

TEST_F(Ds18b20Test, ConversionTakes750MsAndOnlyThenChangesTheRegister) {
  Ds18b20::Settings settings;
  settings.temperature_c = 23.5;
  Ds18b20& device = make(settings);
  master.convert();
  const Picoseconds started = queue.now();
  EXPECT_TRUE(device.converting());
  EXPECT_FALSE(master.read_bit());  // busy

  // Read straight after starting: the previous contents (85 C at power-on).
  auto pad = master.read_scratchpad();
  EXPECT_EQ(pad[0] | pad[1] << 8, 0x0550);
  EXPECT_EQ(onewire_crc8(pad.data(), 9), 0);

  queue.run_until(started + 749 * kMillisecond);
  EXPECT_TRUE(device.converting());
  queue.run_until(started + 750 * kMillisecond);
  EXPECT_FALSE(device.converting());
  pad = master.read_scratchpad();
  EXPECT_EQ(pad[0] | pad[1] << 8, 0x0178);  // 23.5 C
  EXPECT_EQ(onewire_crc8(pad.data(), 8), pad[8]);

  // While the next conversion runs, the last one's result stands.
  device.set_temperature(-10.125);
  master.convert();
  pad = master.read_scratchpad();
  EXPECT_EQ(pad[0] | pad[1] << 8, 0x0178);
  queue.run_until(queue.now() + 750 * kMillisecond);
  pad = master.read_scratchpad();
  EXPECT_EQ(pad[0] | pad[1] << 8, 0xFF5E);
  EXPECT_EQ(device.conversions_started(), 2u);
  EXPECT_TRUE(device.violations().empty());
}

// The datasheet's presence corners: the pulse starts 15-60 us after the reset's
// rise and lasts 60-240 us, so the line is low at every corner only from 60 to
// 75 us. A master that polls, or samples inside that window, sees every device;
// one that samples at 40 us misses the late ones.
TEST_F(Ds18b20Test, PresenceAtEveryDatasheetCornerIsSeenByAMasterInsideTheWindow) {
  struct Corner {
    double delay_us;
    double width_us;
  };
  const auto sampled_once_at = [&](double us) {
    master.drive(PinDrive::Low);
    master.wait_us(750);
    master.drive(PinDrive::Released);
    master.wait_us(us);
    const bool present = !pin.read();
    master.wait_us(480);
    return present;
  };
  for (const Corner c : {Corner{15, 60}, Corner{15, 240}, Corner{60, 60}, Corner{60, 240}, Corner{30, 120}}) {
    SCOPED_TRACE(::testing::Message() << "presence after " << c.delay_us << " us for " << c.width_us << " us");
    Ds18b20::Settings settings;
    settings.presence_delay = static_cast<Picoseconds>(c.delay_us * kMicrosecond);
    settings.presence_width = static_cast<Picoseconds>(c.width_us * kMicrosecond);
    Ds18b20& device = make(settings);
    master.reset();
    EXPECT_TRUE(master.check());
    EXPECT_TRUE(sampled_once_at(70));
    EXPECT_EQ(sampled_once_at(40), c.delay_us <= 40);
    EXPECT_EQ(device.presence_pulses(), 3u);
    EXPECT_TRUE(device.violations().empty());
  }
}

// A 0 is only sure to be on the line for 15 us after the slot's edge: a master
// sampling at 20 us reads the typical device right but the shortest-holding one
// wrong (besides the late-sample report).
TEST_F(Ds18b20Test, AReadSlotSampledLateMissesTheZerosOfTheShortestHold) {
  struct Case {
    double hold_us;
    double sample_us;
    std::uint8_t byte0;  // power-on 0x50: only bits 4 and 6 are 1
  };
  for (const Case c : {Case{15, 14, 0x50}, Case{60, 14, 0x50}, Case{30, 20, 0x50}, Case{15, 20, 0xFF}}) {
    SCOPED_TRACE(::testing::Message() << "hold " << c.hold_us << " us, sampled at " << c.sample_us << " us");
    Ds18b20::Settings settings;
    settings.read_zero_hold = static_cast<Picoseconds>(c.hold_us * kMicrosecond);
    make(settings);
    master.reset();
    master.check();
    master.write_byte(0xCC);
    master.write_byte(0xBE);
    std::uint8_t byte = 0;
    for (int i = 0; i < 8; ++i) byte = static_cast<std::uint8_t>((byte >> 1) | (master.read_bit(c.sample_us) ? 0x80 : 0));
    EXPECT_EQ(byte, c.byte0);
  }
}

TEST_F(Ds18b20Test, EveryNthScratchpadIsSentDamagedUnderTheTrueCrc) {
  Ds18b20::Settings settings;
  settings.damage_every = 2;
  Ds18b20& device = make(settings);
  const std::array<std::uint8_t, 9> power_on{0x50, 0x05, 0x4B, 0x46, 0x7F, 0xFF, 0x0C, 0x10, 0x1C};
  for (int read = 1; read <= 4; ++read) {
    SCOPED_TRACE(read);
    const auto pad = master.read_scratchpad();
    auto expected = power_on;
    if (read % 2 == 0) expected[0] ^= 0x01;  // 85.0625 C under 85 C's CRC
    EXPECT_EQ(pad, expected);
    EXPECT_EQ(onewire_crc8(pad.data(), 9) == 0, read % 2 != 0);
  }
  EXPECT_EQ(device.scratchpad_reads(), 4u);
  EXPECT_EQ(device.damaged_reads(), 2u);
  EXPECT_TRUE(device.violations().empty());
}

TEST_F(Ds18b20Test, StoresTemperaturesAsTwelveBitTwosComplement) {
  struct Case {
    double celsius;
    std::uint16_t raw;
  };
  Ds18b20& device = make();
  for (const Case c : {Case{23.5, 0x0178}, Case{25.0625, 0x0191}, Case{0.0, 0x0000}, Case{-0.5, 0xFFF8},
                       Case{-10.125, 0xFF5E}, Case{-55.0, 0xFC90}, Case{125.0, 0x07D0}, Case{300.0, 0x07D0},
                       Case{-80.0, 0xFC90}}) {
    device.set_temperature(c.celsius);
    master.convert();
    queue.run_until(queue.now() + 800 * kMillisecond);
    EXPECT_EQ(device.temperature_register(), c.raw) << c.celsius;
  }
}

TEST_F(Ds18b20Test, AnAbsentDeviceNeverPullsTheLineLow) {
  Ds18b20::Settings settings;
  settings.absent = true;
  Ds18b20& device = make(settings);
  master.reset();
  EXPECT_FALSE(master.check());
  const auto pad = master.read_scratchpad();
  for (const std::uint8_t b : pad) EXPECT_EQ(b, 0xFF);
  EXPECT_TRUE(pin.pulls.empty());
  EXPECT_EQ(device.resets_seen(), 0u);
}

TEST_F(Ds18b20Test, AStuckDeviceHoldsTheLineLow) {
  make();
  device_->set_stuck_low(true);
  master.reset();
  EXPECT_TRUE(master.check());  // a presence that never ends still counts as one
  EXPECT_EQ(master.read_byte(), 0x00);
}

TEST_F(Ds18b20Test, ReportsTimingOutsideTheDatasheetWindows) {
  using V = Ds18b20::Violation;
  struct Case {
    const char* what;
    std::function<void(Master&)> script;
    V expected;
  };
  const std::vector<Case> cases{
      {"write slot low 30 us", [](Master& m) { m.slot(30, 40); }, V::AmbiguousLow},
      {"write slot low 0.5 us", [](Master& m) { m.slot(0.5, 61); }, V::LowTooShort},
      {"low of 200 us", [](Master& m) { m.slot(200, 5); }, V::LowTooLong},
      {"slots 50 us apart", [](Master& m) { m.slot(2, 48); m.slot(2, 60); }, V::SlotTooShort},
      {"no recovery", [](Master& m) { m.slot(70, 0.5); m.write_bit(true); }, V::RecoveryTooShort},
  };
  for (const Case& c : cases) {
    Ds18b20& device = make();
    master.reset();
    master.check();
    c.script(master);
    ASSERT_FALSE(device.violations().empty()) << c.what;
    EXPECT_EQ(device.violations().front().kind, c.expected) << c.what;
  }

  // Presence phase cut short: a slot 100 us after the reset's rise.
  Ds18b20& early = make();
  master.reset();
  master.drive(PinDrive::Released);
  master.wait_us(85);
  master.write_bit(true);
  ASSERT_FALSE(early.violations().empty());
  EXPECT_EQ(early.violations().front().kind, V::PresencePhaseTooShort);

  // Read slot sampled 20 us after its edge.
  Ds18b20& late = make();
  master.reset();
  master.check();
  master.write_byte(0xCC);
  master.write_byte(0xBE);
  master.read_bit(20);
  ASSERT_FALSE(late.violations().empty());
  EXPECT_EQ(late.violations().front().kind, V::LateSample);
  EXPECT_EQ(late.violations().front().measured, 20 * kMicrosecond);
}

// An exception the core enters adds its handler's length to the phase it falls in:
// inside a write-1's low, or between a read slot's edge and its sample, that moves what
// the device sees; inside a write-0's low or after the sample it does not.
TEST_F(Ds18b20Test, AnExceptionInsideAWriteOnesLowOrBeforeASampleIsAViolation) {
  using V = Ds18b20::Violation;
  struct Case {
    const char* what;
    bool read_slot;  // after skip ROM and read scratchpad
    std::function<void(Master&, Ds18b20&, FakePin&)> slot;
    std::optional<V> expected;
  };
  // A write slot held low `low_us`, with the exception entered `at_us` into its low.
  const auto write_slot = [](double low_us, double at_us) {
    return [low_us, at_us](Master& m, Ds18b20& d, FakePin&) {
      m.drive(PinDrive::Low);
      m.wait_us(at_us);
      d.chip_exception_entered();
      m.slot(low_us - at_us, 62 - low_us);
    };
  };
  // A read slot whose exception is entered before or after the chip samples the line.
  const auto read_slot = [](bool before_sample) {
    return [before_sample](Master& m, Ds18b20& d, FakePin& p) {
      m.drive(PinDrive::Low);
      m.wait_us(2);
      m.drive(PinDrive::Released);
      if (before_sample) d.chip_exception_entered();
      m.wait_us(3);
      (void)p.read();
      if (!before_sample) d.chip_exception_entered();
      m.wait_us(60);
    };
  };
  const std::vector<Case> cases{
      {"write-1, in its low", false, write_slot(2, 1), V::ExceptionInWriteOne},
      {"write-0, in its low", false, write_slot(60, 30), std::nullopt},
      {"read slot, released, before the sample", true, read_slot(true), V::ExceptionBeforeSample},
      {"read slot, after the sample", true, read_slot(false), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ds18b20& device = make();
    master.reset();
    master.check();
    if (c.read_slot) {
      master.write_byte(0xCC);
      master.write_byte(0xBE);
    }
    c.slot(master, device, pin);
    if (c.expected) {
      ASSERT_EQ(device.violations().size(), 1u);
      EXPECT_EQ(device.violations().front().kind, *c.expected);
    } else {
      EXPECT_TRUE(device.violations().empty());
    }
  }
}

TEST_F(Ds18b20Test, FatalModeCallsTheHandlerButContentionIsOnlyCounted) {
  Ds18b20::Settings settings;
  settings.fatal_violations = true;
  Ds18b20& device = make(settings);
  std::vector<Ds18b20::Violation> fatal;
  device.set_fatal_handler([&](const Ds18b20::ViolationRecord& r) { fatal.push_back(r.kind); });

  master.reset();
  master.check();
  master.write_byte(0xCC);
  master.write_byte(0xBE);
  // The firmware's read slot: low, then driven high before it turns to input.
  master.drive(PinDrive::Low);
  master.wait_us(2);
  master.drive(PinDrive::High);  // the device is sending bit 0 of 0x50: a 0
  master.drive(PinDrive::Released);
  master.wait_us(62);
  EXPECT_TRUE(fatal.empty());
  EXPECT_TRUE(device.violations().empty());
  EXPECT_EQ(device.contention_count(), 1u);

  master.slot(30, 40);
  ASSERT_EQ(fatal.size(), 1u);
  EXPECT_EQ(fatal.front(), Ds18b20::Violation::ReadLowTooLong);
}

// The firmware's reading: start a conversion, read the register at once (so it
// returns the previous conversion), with its read slot that drives the line
// high before releasing it, then leave the line driven high.
TEST_F(Ds18b20Test, TheFirmwaresReadingGivesThePreviousConversion) {
  Ds18b20& device = make();
  const auto firmware_read_bit = [&] {
    master.drive(PinDrive::Low);
    master.wait_us(2);
    master.drive(PinDrive::High);
    master.drive(PinDrive::Released);
    master.wait_us(12);
    const bool bit = pin.read();
    master.wait_us(50);
    return bit;
  };
  const auto get_temperature = [&] {
    master.convert();
    master.reset();
    master.check();
    master.write_byte(0xCC);
    master.write_byte(0xBE);
    std::uint16_t value = 0;
    for (int i = 0; i < 16; ++i) value = static_cast<std::uint16_t>((value >> 1) | (firmware_read_bit() ? 0x8000 : 0));
    master.drive(PinDrive::High);
    return value;
  };
  master.drive(PinDrive::High);
  master.wait_us(1000);
  EXPECT_EQ(get_temperature(), 0x0550);  // power-on contents
  queue.run_until(queue.now() + kSecond);
  EXPECT_EQ(get_temperature(), 0x0178);  // 23.5 C from the first call's conversion
  EXPECT_TRUE(device.violations().empty());
  EXPECT_EQ(device.conversions_started(), 2u);
}

TEST_F(Ds18b20Test, IgnoresPinSetUpGlitchesBeforeTheFirstReset) {
  Ds18b20& device = make();
  master.drive(PinDrive::Low);  // output enabled with the latch still low
  master.drive(PinDrive::High);
  master.wait_us(1000);
  master.reset();
  EXPECT_TRUE(master.check());
  EXPECT_TRUE(device.violations().empty());
}

}  // namespace
}  // namespace emu
