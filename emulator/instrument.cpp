#include "instrument.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace emu {

void HostFrameCounter::byte(std::uint8_t b) {
  // 0x55 0xAA, command, length (2, high first), payload, CRC (2).
  switch (position_) {
    case 0: position_ = b == 0x55 ? 1 : 0; return;
    case 1: position_ = b == 0xAA ? 2 : (b == 0x55 ? 1 : 0); return;
    case 2: position_ = 3; return;
    case 3: length_ = std::size_t{b} << 8; position_ = 4; return;
    case 4: length_ |= b; position_ = 5; return;
    default:
      if (++position_ == 5 + length_ + 2) {
        ++frames_;
        position_ = 0;
      }
  }
}

Instrument::Instrument(InstrumentOptions options)
    : options_(std::move(options)), chip_(queue_, diagnostics_, options_.chip) {
  diagnostics_.set_strict(options_.strict);
  diagnostics_.set_trace_stream(options_.trace);
  if (options_.strict) options_.board.thermometer.fatal_violations = true;
  if (!options_.vcd.empty()) {
    pins_ = std::make_unique<PinTrace>([this] { return chip_.now(); });
    sensor_rx_tap_ = std::make_unique<UsartRxTap>(*pins_, PinTrace::kSensorRx, chip_.usart2());
    host_rx_tap_ = std::make_unique<UsartRxTap>(*pins_, PinTrace::kHostRx, chip_.usart1());
  }
  build_board();
  wire();
  board_->host.add_output([this](std::uint8_t b) { replies_.byte(b); });
}

Instrument::~Instrument() {
  if (pins_) pins_->finish();
}

void Instrument::build_board() {
  SerialInput& sensor_rx = sensor_rx_tap_ ? static_cast<SerialInput&>(*sensor_rx_tap_) : chip_.usart2();
  SerialInput& host_rx = host_rx_tap_ ? static_cast<SerialInput&>(*host_rx_tap_) : chip_.usart1();
  const BoardPorts ports{chip_.gpio(Stm32h750::kPortA).pin(0), sensor_rx, chip_.gpio(Stm32h750::kPortC).pin(1),
                         host_rx};
  board_.emplace(queue_, ports, options_.board);
}

// The chip's side of the board's wires, and the taps of the pin trace.
void Instrument::wire() {
  if (pins_) {
    sensor_tx_tap_ = std::make_unique<UsartTxTap>(*pins_, PinTrace::kSensorTx, board_->sensor);
    host_tx_tap_ = std::make_unique<UsartTxTap>(*pins_, PinTrace::kHostTx, board_->host);
    chip_.usart2().connect(sensor_tx_tap_.get());
    chip_.usart1().connect(host_tx_tap_.get());
    struct Traced {
      Stm32h750::Port port;
      unsigned pin;
      PinTrace::Signal signal;
    };
    for (const Traced t : {Traced{Stm32h750::kPortA, 0, PinTrace::kGate}, Traced{Stm32h750::kPortC, 1, PinTrace::kOneWire},
                           Traced{Stm32h750::kPortD, 0, PinTrace::kShutter2},
                           Traced{Stm32h750::kPortD, 1, PinTrace::kShutter1}}) {
      GpioPort& gpio = chip_.gpio(t.port);
      gpio.on_level_change = [exti = std::move(gpio.on_level_change), t, this](unsigned pin, bool high) {
        if (exti) exti(pin, high);
        if (pin == t.pin) pins_->level(t.signal, high);
      };
    }
  } else {
    chip_.usart2().connect(&board_->sensor);
    chip_.usart1().connect(&board_->host);
  }
  chip_.gpio(Stm32h750::kPortC).connect(1, &board_->thermometer);
  chip_.gpio(Stm32h750::kPortD).connect(1, &board_->shutter1);
  chip_.gpio(Stm32h750::kPortD).connect(0, &board_->shutter2);
  // The one-wire line has its external pull-up; the gate idles high.
  chip_.gpio(Stm32h750::kPortC).pin(1).set_board_level(true);
  // The thermometer's slots are checked against the core's exception entries, as a
  // probe's exception trace beside the line would show them.
  chip_.cpu().exception_observer = [this](unsigned, Picoseconds) { board_->thermometer.chip_exception_entered(); };
  if (options_.strict)
    board_->thermometer.set_fatal_handler([this](const Ds18b20::ViolationRecord& v) {
      diagnostics_.violation(v.time, fmt::format("DS18B20: one-wire timing violation: {} ({})",
                                                 Ds18b20::name(v.kind), format_time(v.measured)));
    });
}

bool Instrument::open_pin_trace(std::string& error) {
  if (!pins_) return true;
  auto& a = chip_.gpio(Stm32h750::kPortA);
  auto& d = chip_.gpio(Stm32h750::kPortD);
  const std::array<bool, PinTrace::kCount> initial = {a.level(0), true, true, true, true,
                                                     chip_.gpio(Stm32h750::kPortC).level(1), d.level(0), d.level(1)};
  if (pins_->open(options_.vcd, initial)) return true;
  error = fmt::format("cannot write {}", options_.vcd);
  return false;
}

bool Instrument::start(std::string& error) {
  if (!chip_.load(options_.elf, error)) return false;
  if (!open_pin_trace(error)) return false;
  board_->sensor.start();
  return true;
}

bool Instrument::power_cycle(std::string& error) { return rebuild(false, error); }

bool Instrument::system_reset(std::string& error) { return rebuild(true, error); }

// The chip, its event queue and the board's devices built again; flash, and for a
// system reset every memory, keeps what it held.
bool Instrument::rebuild(bool keep_ram, std::string& error) {
  const Picoseconds elapsed = chip_.now();
  std::array<std::vector<std::uint8_t>, SystemMemory::kRegions.size()> kept;
  for (const auto& r : SystemMemory::kRegions)
    if (keep_ram || !r.writable) kept[static_cast<std::size_t>(&r - SystemMemory::kRegions.data())] = chip_.memory().storage(r);
  auto outputs = board_->host.release_outputs();
  // Devices first (they hold the chip's pins), then the chip, then their events.
  board_.reset();
  sensor_tx_tap_.reset();
  host_tx_tap_.reset();
  chip_.~Stm32h750();
  queue_.~EventQueue();
  new (&queue_) EventQueue(keep_ram ? elapsed : 0);
  diagnostics_.on_fatal = nullptr;  // it called into the old core
  diagnostics_.clear();
  new (&chip_) Stm32h750(queue_, diagnostics_, options_.chip);
  if (!keep_ram) time_base_ += elapsed;
  if (pins_) pins_->set_time_base(time_base_);
  build_board();
  wire();
  board_->host.restore_outputs(std::move(outputs));
  replies_ = HostFrameCounter{};
  if (pins_) {
    // The new chip reports changes from its reset state on: record that state.
    pins_->level(PinTrace::kOneWire, chip_.gpio(Stm32h750::kPortC).level(1));
    pins_->level(PinTrace::kShutter2, chip_.gpio(Stm32h750::kPortD).level(0));
    pins_->level(PinTrace::kShutter1, chip_.gpio(Stm32h750::kPortD).level(1));
  }
  if (!chip_.load(options_.elf, error)) return false;
  for (const auto& r : SystemMemory::kRegions) {
    const auto& bytes = kept[static_cast<std::size_t>(&r - SystemMemory::kRegions.data())];
    if (!bytes.empty()) std::copy(bytes.begin(), bytes.end(), chip_.memory().storage(r).begin());
  }
  chip_.cpu().reset();  // from the vector table that flash now holds
  board_->sensor.start();
  return true;
}

Instrument::Status Instrument::status() {
  Status s;
  s.time = now();
  s.frames_received = chip_.read_u32("Receive_Data_Count").value_or(0);
  s.replies_sent = replies_.frames();
  s.mode = chip_.read_u32("mode").value_or(0);
  s.integration_ms = chip_.read_u32("shutter_time").value_or(0);
  s.shutter1_open = board_->shutter1.is_open();
  s.shutter2_open = board_->shutter2.is_open();
  const std::uint32_t bits = chip_.read_u32("Temperature").value_or(0);
  std::memcpy(&s.temperature_c, &bits, sizeof bits);
  return s;
}

std::string Instrument::status_line() {
  const Status s = status();
  const std::string time = fmt::format("t={:9.3f} s", static_cast<double>(s.time) / kSecond);
  if (chip_.cpu().halted()) return fmt::format("{}  stopped: {}", time, chip_.cpu().halt_reason());
  if (chip_.cpu().stuck()) return fmt::format("{}  stuck in {}", time, chip_.cpu().describe(chip_.cpu().pc()));
  // Until the firmware listens on the host link (or has answered), its
  // variables hold start-up values, not a mode or an integration time.
  if (!chip_.usart1().listening() && s.replies_sent == 0) return fmt::format("{}  booting", time);
  return fmt::format("{}  frames {:6}  replies {:5}  mode {}  integration {} ms  shutters {}/{}  {:.2f} C", time,
                     s.frames_received, s.replies_sent, s.mode == 0 ? "adjust " : "measure", s.integration_ms,
                     s.shutter1_open ? "open" : "closed", s.shutter2_open ? "open" : "closed", s.temperature_c);
}

}  // namespace emu
