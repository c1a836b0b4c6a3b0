// Everything wired to the chip on the instrument's board, built in one place.
//
// Wiring the chip models must do (listeners the board exposes):
//   sensor       SerialListener on USART2 TX (PA2)
//   thermometer  PinListener on PC1
//   shutter1     PinListener on PD1,  shutter2  PinListener on PD0
//   host         SerialListener on USART1 TX (PA9)
// and the chip ports the board drives are passed in BoardPorts. Call
// sensor.start() once the wiring is complete (the module then free-runs).
#pragma once

#include "../cpu/event_queue.h"
#include "board_ports.h"
#include "ds18b20.h"
#include "host_link.h"
#include "sensor_module.h"
#include "shutter.h"

namespace emu {

// The chip's side of the board's wires.
struct BoardPorts {
  PinInput& frame_gate;    // PA0
  SerialInput& sensor_rx;  // USART2 RX (PA3)
  PinInput& onewire;       // PC1
  SerialInput& host_rx;    // USART1 RX (PA10)
};

struct BoardSettings {
  SensorModule::Settings sensor;
  Ds18b20::Settings thermometer;
  HostLink::Settings host;
};

struct Board {
  Board(EventQueue& queue, const BoardPorts& ports, const BoardSettings& settings);
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  Shutter shutter1;
  Shutter shutter2;
  SensorModule sensor;
  Ds18b20 thermometer;
  HostLink host;
};

}  // namespace emu
