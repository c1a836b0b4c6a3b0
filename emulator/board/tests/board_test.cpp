#include "board/board.h"

#include <gtest/gtest.h>

#include "fakes.h"

namespace emu {
namespace {

using test::FakePin;
using test::FakeSerialInput;

// Pins the wiring: the sensor sees light through shutter 1 (PD1), not shutter 2.
TEST(Board, SensorLightFollowsShutterOneOnly) {
  EventQueue queue;
  FakePin gate{queue}, onewire{queue};
  FakeSerialInput sensor_rx{queue}, host_rx{queue};
  BoardSettings settings;
  settings.sensor.noise_amplitude = 0;
  Board board(queue, BoardPorts{gate, sensor_rx, onewire, host_rx}, settings);

  board.shutter2.chip_drive_changed(PinDrive::High);
  board.sensor.start();
  queue.run_until(10 * kMillisecond);  // frame 0 (gate at 1 ms) dark, frame 1 (21 ms) lit
  board.shutter1.chip_drive_changed(PinDrive::High);
  board.shutter2.chip_drive_changed(PinDrive::Low);
  queue.run_until(60 * kMillisecond);

  ASSERT_GE(board.sensor.frames().size(), 2u);
  EXPECT_FALSE(board.sensor.frames()[0].shutter_open);
  EXPECT_TRUE(board.sensor.frames()[1].shutter_open);
  EXPECT_EQ(board.sensor.frames()[0].values[260], 1000);
  EXPECT_GT(board.sensor.frames()[1].values[260], 40000);
}

}  // namespace
}  // namespace emu
