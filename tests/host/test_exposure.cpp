// The exposure adjustment step (target 90 % of full scale: 58981, window 56032..58981).
#include "app_fixture.h"
#include "communication.h"
#include "exposure_adjust.h"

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
      {10, 65535, 0},     {100, 65535, 0},    {99, 65535, 89},
      {20, 56031, 22},    {20, 56032, 0},     {20, 58981, 0},     {20, 58982, 19},
      // The time scales by target / peak, so a saturated frame gets a shorter time
      // and a dim one a longer time.
      {20, 65535, 17},    {20, 40000, 30},
      // A dark frame gives no scale: no step, nothing sent.
      {20, 0, 0},
      // Every adjustment ends: a step rounds toward the window (up below it, down above
      // it) and stays within 11..99, and a step that cannot change the time is no step,
      // so no time is stepped to itself for ever.
      {13, 65535, 11},    {11, 65535, 0},     {12, 57000, 0},     {20, 2000, 99},
      {99, 2000, 0},      {98, 1000, 99},     {15, 50000, 18},    {18, 62000, 17},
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
  // A 20 ms frame peaking at 60000, above the window, moves the time until the peak is in it.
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

// A steady scene: the peak is the dark level plus light x the time the module was told.
struct SteadyScene {
  std::uint32_t dark;
  double counts_per_ms;
  std::uint32_t peak_at(std::uint32_t ms) const {
    return std::min<std::uint32_t>(65535, dark + static_cast<std::uint32_t>(counts_per_ms * ms));
  }
  static bool in_window(std::uint32_t peak) { return peak >= 56032 && peak <= 58981; }
  bool window_reachable() const {
    for (std::uint32_t ms = 11; ms <= 99; ++ms)
      if (in_window(peak_at(ms))) return true;
    return false;
  }
};

class SteadyScenes : public Scene {
 protected:
  // Runs an adjustment from `start_ms`; returns the steps made (times sent).
  int adjust(const SteadyScene& scene, std::uint32_t start_ms) {
    restart();
    host_sends(CMD_SET_INTEGRATION_TIME, {0, 0, 0, static_cast<std::uint8_t>(start_ms)});
    pass();
    host_sends(CMD_START_EXPOSURE_ADJUST, {0x00});
    pass();
    hw().sensor_commands.clear();
    std::uint32_t told = start_ms;
    for (std::uint32_t frame = 0; frame <= exposure_adjust::kMaxSteps + 1 && mode == MODE_EXPOSURE_ADJUST; ++frame) {
      if (!hw().sensor_commands.empty()) told = told_ms();
      const auto peak = static_cast<std::uint16_t>(scene.peak_at(told));
      sensor_sends_frame(sensor_frame_of([&](std::size_t n) { return n == 200 ? peak : std::uint16_t(scene.dark); }));
      pass();
    }
    return static_cast<int>(hw().sensor_commands.size());
  }
};

TEST_F(SteadyScenes, AdjustmentAlwaysEndsInRangeAndInTheWindowWhenATimeReachesIt) {
  // The adjustment never ended (13 ms for ever from a bright scene) or left the range
  // (1170 ms from a dark frame).
  const std::uint32_t starts[] = {11, 13, 15, 20, 37, 60, 99};
  for (double counts_per_ms = 0; counts_per_ms < 40000; counts_per_ms = counts_per_ms * 1.1 + 17) {
    const SteadyScene scene{1000, counts_per_ms};
    for (const std::uint32_t start_ms : starts) {
      SCOPED_TRACE(::testing::Message() << counts_per_ms << " counts/ms from " << start_ms << " ms");
      const int steps = adjust(scene, start_ms);
      ASSERT_EQ(mode, MODE_MEASURE) << "still adjusting after " << steps << " steps";
      EXPECT_LE(steps, static_cast<int>(exposure_adjust::kMaxSteps));
      EXPECT_GE(shutter_time, 11u);
      EXPECT_LE(shutter_time, 99u);
      if (steps > 0) {
        EXPECT_EQ(told_ms(), shutter_time) << "the module works at the time reported";
      }
      const std::uint32_t peak = scene.peak_at(shutter_time);
      if (scene.window_reachable()) {
        EXPECT_TRUE(SteadyScene::in_window(peak)) << shutter_time << " ms gives " << peak;
      } else if (shutter_time > 11) {
        EXPECT_LE(peak, 58981u) << "above the window although a shorter time exists";
      }
    }
  }
}

TEST_F(Scene, FirstStepSkipsAFrameThatBeganBeforeTheStartCommand) {
  // A frame integrated before the shutter opened, delivered after the start command,
  // drove the first step to the longest time.
  start();
  const auto dark = flat_sensor_frame(1000);
  const auto lit = sensor_frame_of([](std::size_t n) { return n == 100 ? std::uint16_t{40000} : std::uint16_t{1000}; });
  hw().gate_edge();                          // the dark frame begins ...
  hw().sensor_send(std::span(dark).first(500));
  host_sends(CMD_START_EXPOSURE_ADJUST, {0x00});
  pass();                                    // ... the start command is acted on ...
  hw().sensor_send(std::span(dark).last(SENSOR_FRAME_BYTES - 500));
  ASSERT_EQ(Receive_Data_Count, 1u);
  pass();                                    // ... and the frame is complete
  EXPECT_TRUE(hw().sensor_commands.empty());
  EXPECT_EQ(mode, MODE_EXPOSURE_ADJUST);
  sensor_sends_frame(lit);
  pass();
  ASSERT_EQ(hw().sensor_commands.size(), 1u);
  EXPECT_EQ(shutter_time, 30u);  // 20 x 58981 / 40000, rounded up
}

}  // namespace
}  // namespace apptest
