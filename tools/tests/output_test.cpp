// Frames as CSV, JSON and PNG.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "frame_output.h"
#include "frame_plot.h"
#include "png_info.h"

namespace instrument {
namespace {

using namespace std::chrono;

Frame frame_of(std::uint16_t first, std::uint16_t step, sys_time<microseconds> when) {
  Frame frame;
  for (std::size_t i = 0; i < PIXEL_COUNT; ++i) frame.values[i] = static_cast<std::uint16_t>(first + step * i);
  frame.received_at = when;
  return frame;
}

// 2024-05-17 09:41:02.000123 UTC
const sys_time<microseconds> WHEN = sys_days{year{2024} / 5 / 17} + 9h + 41min + 2s + 123us;

TEST(FrameOutput, CsvHasAHeaderAndOneRowPerFrameOfTimestampAnd515Values) {
  std::ostringstream out;
  CsvFrameWriter csv(out);
  csv.write(frame_of(0, 1, WHEN));
  csv.write(frame_of(65535, 0, WHEN + 1s));

  std::istringstream lines(out.str());
  std::string header, first, second, rest;
  std::getline(lines, header);
  std::getline(lines, first);
  std::getline(lines, second);
  EXPECT_FALSE(std::getline(lines, rest));
  EXPECT_TRUE(header.starts_with("timestamp,p0,p1,"));
  EXPECT_TRUE(header.ends_with(",p514"));
  EXPECT_TRUE(first.starts_with("2024-05-17T09:41:02.000123Z,0,1,2,"));
  EXPECT_TRUE(first.ends_with(",513,514"));
  EXPECT_EQ(std::count(first.begin(), first.end(), ','), 515);
  EXPECT_TRUE(second.starts_with("2024-05-17T09:41:03.000123Z,65535,65535,"));
}

TEST(FrameOutput, JsonIsOneDocumentWithTheFrames) {
  std::ostringstream out;
  {
    JsonFrameWriter json(out, DataType::MovingAverage);
    json.write(frame_of(5, 0, WHEN));
    json.write(frame_of(6, 0, WHEN));
  }
  const std::string text = out.str();
  EXPECT_TRUE(text.starts_with(R"({"data_type": "moving-average", "pixel_count": 515, "frames": [)"));
  EXPECT_NE(text.find(R"({"timestamp": "2024-05-17T09:41:02.000123Z", "values": [5, 5, )"), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '{'), 3);
  EXPECT_TRUE(text.ends_with("]}\n]}\n"));

  std::ostringstream empty;
  JsonFrameWriter(empty, DataType::Raw).finish();
  EXPECT_EQ(empty.str(), R"({"data_type": "raw", "pixel_count": 515, "frames": []})" "\n");
}

TEST(FrameOutput, MeanIsPixelWise) {
  const std::vector<Frame> frames = {frame_of(1, 2, WHEN), frame_of(2, 0, WHEN)};
  const auto mean = mean_values(frames);
  ASSERT_EQ(mean.size(), PIXEL_COUNT);
  EXPECT_DOUBLE_EQ(mean[0], 1.5);
  EXPECT_DOUBLE_EQ(mean[514], (1 + 2 * 514 + 2) / 2.0);
  EXPECT_TRUE(mean_values({}).empty());
}

TEST(FramePlot, WritesAPngOfTheRequestedSize) {
  const auto path = (std::filesystem::temp_directory_path() / "instrumentctl-plot-test.png").string();
  const auto values = mean_values(std::vector{frame_of(100, 3, WHEN)});
  ASSERT_TRUE(plot_frame_png(values, path, PlotOptions{"test frame", 640, 480}));
  const auto size = testing::png_size(path);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 640u);
  EXPECT_EQ(size->height, 480u);
  std::filesystem::remove(path);

  EXPECT_EQ(plot_frame_png(values, "/no-such-dir/x.png", {}).error().kind, ErrorKind::OutputFailure);
}

}  // namespace
}  // namespace instrument
