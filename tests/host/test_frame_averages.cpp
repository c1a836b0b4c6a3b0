// Block average and ten-frame moving average, on the frames the loop hands them.
#include "app_fixture.h"

namespace apptest {
namespace {

using Averaging = Board;
using Frame = std::array<std::uint16_t, PIXEL_COUNT>;

Frame flat(std::uint16_t v) {
  Frame f;
  f.fill(v);
  return f;
}

TEST_F(Averaging, BlockAverageTable) {
  struct Case {
    std::uint8_t target;
    std::vector<std::uint16_t> frames;  // one pixel value a frame
    std::vector<std::uint16_t> after;   // Average_Buffer after each frame
  };
  const Case cases[] = {
      {0, {5, 6, 7}, {0, 0, 0}},
      {1, {5, 6, 7, 8}, {5, 5, 7, 7}},
      {3, {1, 2, 3, 4, 7}, {1, 1, 1, 1, 7}},  // a running mean truncated at every step
      {3, {10, 20, 30}, {10, 15, 20}},
      {2, {65535, 65535, 0, 1, 2}, {65535, 65535, 65535, 1, 1}},
  };
  for (const auto& c : cases) {
    restart();
    Target_Average_Times = c.target;
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
      Average_Update(flat(c.frames[i]));
      EXPECT_EQ(Average_Buffer[0], c.after[i]) << "T " << int(c.target) << ", frame " << i;
      EXPECT_EQ(Average_Buffer[514], c.after[i]);
    }
  }
}

TEST_F(Averaging, LongestBlockOfFullScaleDoesNotOverflow) {
  start();
  Target_Average_Times = 255;
  for (int i = 0; i < 255; ++i) Average_Update(flat(65535));
  EXPECT_EQ(Average_Buffer[0], 65535);
}

TEST_F(Averaging, ShorterTargetRestartsTheBlockWithTheNextFrame) {
  start();
  Target_Average_Times = 4;
  for (const std::uint16_t v : {10, 20, 30}) Average_Update(flat(v));
  Target_Average_Times = 2;
  Average_Update(flat(1000));  // the block already has 3 frames: restarts, not used
  EXPECT_EQ(Average_Buffer[0], 20);
  Average_Update(flat(1000));
  EXPECT_EQ(Average_Buffer[0], 1000);
}

TEST_F(Averaging, MovingAverageTable) {
  struct Case {
    std::uint16_t value;
    int frames;
    std::uint16_t result;
  };
  const Case cases[] = {
      {9, 10, 0}, {123, 10, 120}, {65535, 10, 65530}, {1000, 1, 100}, {1000, 5, 500}, {1000, 10, 1000}, {1000, 25, 1000},
  };
  for (const auto& c : cases) {
    restart();
    for (int i = 0; i < c.frames; ++i) Moving_Average_Update(flat(c.value));
    EXPECT_EQ(Moving_Average_Buffer[0], c.result) << c.value << " x " << c.frames;
    EXPECT_EQ(Moving_Average_Buffer[514], c.result);
  }
}

TEST_F(Averaging, MovingAverageForgetsTheOldestFrame) {
  start();
  Moving_Average_Update(flat(5000));
  for (int i = 0; i < 9; ++i) Moving_Average_Update(flat(100));
  EXPECT_EQ(Moving_Average_Buffer[0], 590);
  Moving_Average_Update(flat(100));  // the 5000 leaves the ring
  EXPECT_EQ(Moving_Average_Buffer[0], 100);
}

// The moving average is kept as a running sum of the rows' truncated tenths; it must give
// exactly the sum of ten truncated tenths recomputed from the last ten frames, for
// frames that differ pixel by pixel and from frame to frame (remainders that would carry
// if the tenth of the sum were taken instead), including full scale and zero.
TEST_F(Averaging, MovingAverageEqualsTheSumOfTenTruncatedTenths) {
  start();
  std::array<Frame, MOVING_AVERAGE_FRAMES> last{};  // the ring as the reference keeps it
  std::uint32_t seed = 99;
  for (int n = 0; n < 250; ++n) {
    Frame f;
    for (auto& v : f) {
      seed = seed * 1664525u + 1013904223u;
      v = n % 50 == 7 ? 65535 : n % 50 == 8 ? 0 : static_cast<std::uint16_t>(seed >> 16);
    }
    last[static_cast<std::size_t>(n) % MOVING_AVERAGE_FRAMES] = f;
    Moving_Average_Update(f);
    for (std::size_t j = 0; j < PIXEL_COUNT; ++j) {
      std::uint32_t sum = 0;
      for (const Frame& row : last) sum += row[j] / MOVING_AVERAGE_FRAMES;
      ASSERT_EQ(Moving_Average_Buffer[j], sum) << "frame " << n << ", pixel " << j;
    }
  }
}

}  // namespace
}  // namespace apptest
