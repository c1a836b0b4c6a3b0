// The exposure adjustment step (target 90 % of full scale: 58981, window 56032..58981).
#include "app_fixture.h"
#include "communication.h"

namespace apptest {
namespace {

using Exposure = Board;

TEST_F(Exposure, StepTable) {
  struct Case {
    std::uint32_t shutter;
    std::uint16_t peak;
    std::uint32_t result;  // also the time sent; 0: nothing sent, no wait
  };
  const Case cases[] = {
      {10, 65535, 0},     {100, 65535, 0},    {11, 65535, 9},     {99, 65535, 89},
      {20, 56031, 21},    {20, 56032, 0},     {20, 58981, 0},     {20, 58982, 19},
      // F1: the time scales by target / peak, so a saturated frame gets a shorter time
      // and a dim one a longer time (the old rule gave 22, 13 and 0 here).
      {20, 65535, 17},    {20, 40000, 29},    {20, 2000, 589},
      // F1: a dark frame gives no scale: no step, nothing sent.
      {20, 0, 0},
  };
  for (const auto& c : cases) {
    hw().sensor_commands.clear();
    std::array<std::uint16_t, PIXEL_COUNT> frame{};
    frame[300] = c.peak;
    frame[301] = c.peak / 2;
    const std::uint64_t t0 = hw().now_ns();
    const std::uint32_t r = Opt_Snenser(90, frame.data(), PIXEL_COUNT, c.shutter);
    const std::uint64_t took = hw().now_ns() - t0;
    EXPECT_EQ(r, c.result) << c.shutter << " ms, peak " << c.peak;
    if (c.result == 0) {
      EXPECT_TRUE(hw().sensor_commands.empty());
      EXPECT_LT(took, host::NS_PER_MS);
    } else {
      ASSERT_EQ(hw().sensor_commands.size(), 1u);
      const auto& sent = hw().sensor_commands[0].bytes;
      EXPECT_EQ(std::uint32_t(sent[0] << 24 | sent[1] << 16 | sent[2] << 8 | sent[3]), c.result * 1000);
      EXPECT_GE(took, 1000 * host::NS_PER_MS) << "the module gets a second to settle";
    }
  }
}

// A module whose frame peak is proportional to its integration time.
class Scene : public Board {
 protected:
  std::uint32_t told_ms() {
    const auto& b = hw().sensor_commands.back().bytes;
    return std::uint32_t(b[0] << 24 | b[1] << 16 | b[2] << 8 | b[3]) / 1000;
  }
  void frame_for_told_time(std::uint32_t counts_per_ms) {
    const auto peak = static_cast<std::uint16_t>(std::min<std::uint32_t>(65535, counts_per_ms * told_ms()));
    sensor_sends_frame(sensor_frame_of([peak](std::size_t n) { return n == 100 ? peak : std::uint16_t(peak / 3); }));
  }
};

TEST_F(Scene, AdjustmentConvergesOnTheWindow) {
  // F1: with the old rule a 20 ms frame peaking at 60000 kept 20 ms for ever.
  mymain_startup();
  host_sends(CMD_START_EXPOSURE_ADJUST, {0x00});
  pass();
  ASSERT_EQ(mode, MODE_EXPOSURE_ADJUST);
  for (int step = 0; step < 10 && mode == MODE_EXPOSURE_ADJUST; ++step) {
    frame_for_told_time(3000);
    pass();
  }
  EXPECT_EQ(mode, MODE_MEASURE);
  EXPECT_EQ(shutter_time, 19u);
  EXPECT_EQ(told_ms(), 19u);
}

TEST_F(Scene, AdjustmentFromASaturatedStartComesDown) {
  mymain_startup();
  host_sends(CMD_SET_INTEGRATION_TIME, {0, 0, 0, 90});
  pass();
  host_sends(CMD_START_EXPOSURE_ADJUST, {0x00});
  pass();
  for (int step = 0; step < 20 && mode == MODE_EXPOSURE_ADJUST; ++step) {
    frame_for_told_time(2000);  // saturated at 90 ms
    pass();
  }
  EXPECT_EQ(mode, MODE_MEASURE);
  const std::uint32_t peak = 2000 * shutter_time;
  EXPECT_GE(peak, 56032u);
  EXPECT_LE(peak, 58981u);
}

}  // namespace
}  // namespace apptest
