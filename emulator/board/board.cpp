#include "board.h"

namespace emu {

Board::Board(EventQueue& queue, const BoardPorts& ports, const BoardSettings& settings)
    : shutter1(queue, "shutter 1"),
      shutter2(queue, "shutter 2"),
      sensor(queue, ports.frame_gate, ports.sensor_rx, shutter1, settings.sensor),
      thermometer(queue, ports.onewire, settings.thermometer),
      host(queue, ports.host_rx, settings.host) {}

}  // namespace emu
