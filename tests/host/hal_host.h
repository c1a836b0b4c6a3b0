// Host stand-in of the vendor layer: the operations the application calls, on
// register blocks in host memory, with a small model of the board around them.
//
// Time is virtual. It moves only when the firmware waits: each look-up of TIM5
// (a poll of the microsecond counter) is 0.1 us, HAL_Delay runs through its ticks,
// and a WFI sleep jumps to the next millisecond tick or to the next scheduled event,
// whichever comes first. Events scheduled with at_ns() run when time passes them, as
// interrupts would, in the middle of whatever the firmware is waiting in.
//
// No wait may spin for ever: the stand-in stops the test with a message (abort) when
// the firmware polls a stopped TIM5 for 10 ms of virtual time (a microsecond wait on a
// counter that never started), polls registers or the tick 10^7 times while virtual
// time stands still, or runs past an hour of virtual time after power-on.
//
// Everything a test delivers goes the way the chip's interrupts go: host bytes through
// HAL_UART_IRQHandler(&huart1), sensor frames through HAL_DMA_IRQHandler(&hdma_usart2_rx),
// gate edges through HAL_GPIO_EXTI_IRQHandler, each ending in the firmware's callbacks.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <vector>

#include "stm32h7xx_hal.h"

namespace host {

inline constexpr std::uint64_t NS_PER_US = 1000;
inline constexpr std::uint64_t NS_PER_MS = 1000000;
inline constexpr std::uint32_t LINK_BAUD = 923077;
inline constexpr std::uint64_t BYTE_NS = 10ull * 1000000000ull / LINK_BAUD;  // 10 bit times: 10.83 us
inline constexpr std::uint64_t TIM5_COUNT_NS = 100;                           // 10 MHz
inline constexpr std::uint64_t STOPPED_TIMER_POLL_LIMIT = 100000;             // 10 ms of looking at a stopped TIM5
inline constexpr std::uint64_t POLLS_WITHOUT_TIME_LIMIT = 10000000;
inline constexpr std::uint64_t VIRTUAL_TIME_LIMIT_NS = 3600ull * 1000 * NS_PER_MS;

// A device on the one-wire line (PC1), which has an external pull-up.
class OneWireDevice {
 public:
  virtual ~OneWireDevice() = default;
  // The master pulled the line low (false) or let it go (true) at time t.
  virtual void master_drive(bool released, std::uint64_t t_ns) = 0;
  // Whether the device holds the line low at time t.
  virtual bool pulls_low(std::uint64_t t_ns) = 0;
};

// A transfer on the host link's transmit stream. The stream reads each byte from
// memory when USART1 takes it, as on the chip: bytes 0 and 1 at the start (the first
// goes straight on to the shift register), byte i at start + (i - 1) byte times. So
// `bytes` grows as virtual time passes, and a byte the firmware writes after the
// start is on the line only if it was written before the stream read it.
struct HostTransfer {
  std::vector<std::uint8_t> bytes;  // the bytes the stream has read so far
  std::uint64_t start_ns;
  std::size_t size;  // the transfer's length
  [[nodiscard]] bool complete() const { return bytes.size() == size; }
};

struct SensorCommand {
  std::vector<std::uint8_t> bytes;
  bool whole;  // UE stayed set from the first to the last bit
};

struct PinWrite {
  GPIO_TypeDef* port;
  std::uint16_t pins;
  GPIO_PinState level;
};

class Board {
 public:
  // Power-on, then the state the board start-up leaves: both UARTs enabled and idle,
  // huart2 linked with DMA1 Stream 0, TIM5 configured and stopped. Time 0.
  void power_on();

  // --- time ---------------------------------------------------------------
  std::uint64_t now_ns() const { return now_; }
  void advance_ns(std::uint64_t ns);
  void advance_to_ns(std::uint64_t t);
  // Events run as interrupts would: when time passes them, unless the firmware has
  // masked interrupts; then when it lifts the mask.
  void at_ns(std::uint64_t t, std::function<void()> event);
  void fire_held_events();
  std::uint32_t sleeps = 0;  // WFI sleeps taken

  // --- host link (USART1) -------------------------------------------------
  void host_send(std::span<const std::uint8_t> bytes);
  void host_overrun();  // receive overrun: ends the reception, error callback
  int refuse_host_rearms = 0;                  // the next N HAL_UART_Receive_IT on huart1 answer HAL_BUSY
  std::function<void()> while_host_tx_locked;  // runs inside HAL_UART_Transmit_DMA, handle locked
  bool host_dma_stalls = false;                // transfers from now on send their bytes, never signal the end
  std::vector<HostTransfer> host_transfers;    // every transfer started on USART1
  // Lets the transfer in flight reach its end, so every byte of it has been read.
  void finish_host_transfer();
  std::uint32_t host_aborts = 0;
  std::uint32_t host_bytes_lost = 0;  // came while no reception was armed

  // --- sensor link (USART2, gate on PA0) -----------------------------------
  void gate_edge();
  void sensor_send(std::span<const std::uint8_t> bytes);
  void sensor_frame(std::span<const std::uint8_t> frame) {
    gate_edge();
    sensor_send(frame);
  }
  void sensor_dma_error();
  // While set, a finished transfer leaves its completion interrupt pending (as when
  // a higher-priority or lower-numbered interrupt runs first) until sensor_completion().
  bool hold_sensor_completion = false;
  void sensor_completion();
  int refuse_sensor_rearms = 0;                  // the next N HAL_UART_Receive_DMA on huart2 answer HAL_BUSY
  std::function<void()> while_sensor_tx_locked;  // runs inside HAL_UART_Transmit on huart2, handle locked
  std::vector<SensorCommand> sensor_commands;
  std::uint32_t sensor_bytes_lost = 0;  // came while UE was clear or no reception was armed
  std::uint32_t sensor_restarts = 0;    // receptions aborted (HAL_UART_AbortReceive)
  bool sensor_ue() const;

  // --- pins ---------------------------------------------------------------
  std::vector<PinWrite> pin_writes;
  bool output_latch(GPIO_TypeDef* port, std::uint16_t pin) const;
  bool is_output(GPIO_TypeDef* port, std::uint16_t pin) const;
  OneWireDevice* one_wire = nullptr;  // the device on PC1, if any
  bool one_wire_level();              // the level on PC1 now

  // --- microsecond counter --------------------------------------------------
  std::deque<std::uint32_t> tim5_script;  // if not empty: each TIM5 look-up shows the next value
  std::uint64_t tim5_lookups = 0;

  // Internal to the stand-in.
  void on_register_lookup(std::uintptr_t bus_address);
  void on_tick_read();
  void on_host_tx_start(const std::uint8_t* data, std::uint16_t size);
  void on_line_change();
  std::uint64_t host_tx_end_ns = 0;
  bool host_tx_in_flight = false;
  const std::uint8_t* host_tx_source = nullptr;  // the memory the transfer in flight reads
  bool master_released_ = true;

 private:
  void fire_due_events();
  void update_flags();
  void read_due_host_bytes();
  void count_poll_without_time();
  std::uint64_t now_ = 0;
  std::uint64_t stopped_timer_polls_ = 0;
  std::uint64_t polls_without_time_ = 0;
  bool firing_ = false;
  struct Event {
    std::uint64_t t;
    std::uint64_t order;
    std::function<void()> run;
  };
  std::vector<Event> events_;
  std::uint64_t event_order_ = 0;
};

Board& board();

}  // namespace host
