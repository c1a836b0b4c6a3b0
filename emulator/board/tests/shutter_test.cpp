#include "board/shutter.h"

#include <gtest/gtest.h>

namespace emu {
namespace {

TEST(Shutter, OpenOnlyWhileDrivenHighAndRecordsChanges) {
  EventQueue queue;
  Shutter shutter(queue, "shutter 1");
  EXPECT_FALSE(shutter.is_open());  // unclocked port after reset

  const std::vector<std::pair<PinDrive, bool>> steps{
      {PinDrive::Low, false}, {PinDrive::High, true}, {PinDrive::High, true},
      {PinDrive::Released, false}, {PinDrive::High, true}, {PinDrive::Low, false}};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    queue.run_until((i + 1) * kMillisecond);
    shutter.chip_drive_changed(steps[i].first);
    EXPECT_EQ(shutter.is_open(), steps[i].second) << "step " << i;
  }
  // The repeated High is not a change.
  ASSERT_EQ(shutter.history().size(), 5u);
  EXPECT_EQ(shutter.history()[1].time, 2 * kMillisecond);
  EXPECT_EQ(shutter.history()[1].drive, PinDrive::High);
  EXPECT_EQ(shutter.history()[2].time, 4 * kMillisecond);
}

}  // namespace
}  // namespace emu
