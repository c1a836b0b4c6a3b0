// instrumentctl against the virtual instrument: the real firmware image on
// the emulated board, through its pseudo-terminal and its TCP endpoint, in
// strict mode and as fast as the emulator runs.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "board/seeded_noise.h"
#include "calibration.h"
#include "frame_file_reader.h"
#include "reference_lines.h"
#include "board/sensor_module.h"
#include "png_info.h"
#include "process.h"
#include "frame_file_reader.h"
#include "protocol.h"

namespace instrument {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::BackgroundProgram;
using testing::ProgramResult;

// The sensor model's light, dark level and noise, given explicitly so the
// test can predict every value the module sends.
constexpr const char* SCENE = "bg=20,120:5:1100,260:12:2600,400:3:1800";
constexpr std::uint32_t DARK_LEVEL = 1000;
constexpr std::uint32_t NOISE = 8;
constexpr std::uint64_t SEED = 7;
constexpr float TEMPERATURE_C = 21.25f;

class VirtualInstrument : public ::testing::Test {
 protected:
  void SetUp() override { start(SCENE); }

  // `extra`: further options of the virtual instrument (--realtime, for one).
  void start(const std::string& scene, const std::vector<std::string>& extra = {}, std::uint32_t noise = NOISE) {
    if (!fs::exists(FIRMWARE_ELF_PATH)) GTEST_SKIP() << "no firmware image at " << FIRMWARE_ELF_PATH;
    instrument_.reset();  // a test may start another in its place
    pty_.clear();
    tcp_.clear();
    std::vector<std::string> args{
        VIRTUAL_INSTRUMENT_PATH, "--elf", FIRMWARE_ELF_PATH, "--link", "both", "--tcp-port", "0", "--strict",
        "--status-interval", "0", "--scene", scene, "--dark-level", std::to_string(DARK_LEVEL), "--noise",
        std::to_string(noise), "--seed", std::to_string(SEED), "--temperature", fmt(TEMPERATURE_C)};
    args.insert(args.end(), extra.begin(), extra.end());
    instrument_ = std::make_unique<BackgroundProgram>(args);
    // "host link: /dev/pts/N" and "host link: tcp://127.0.0.1:PORT"
    const std::regex pty_line(R"(host link: (/dev/\S+))");
    const std::regex tcp_line(R"(host link: tcp(?:://| )(\S+:\d+))");
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (pty_.empty() || tcp_.empty()) {
      const auto line = instrument_->read_line(deadline);
      ASSERT_TRUE(line) << "the virtual instrument did not print its host links";
      std::smatch match;
      if (std::regex_search(*line, match, pty_line)) pty_ = match[1];
      if (std::regex_search(*line, match, tcp_line)) tcp_ = "tcp://" + match[1].str();
    }
    // The image boots (2 s of start-up waits) before it answers.
    const auto booted = ctl(pty_, {"--retries", "20", "identity"});
    ASSERT_EQ(booted.exit_code, 0) << booted.err;
    ASSERT_EQ(booted.out, "QZ7-1699\n");
  }

  void TearDown() override {
    if (instrument_) {
      EXPECT_TRUE(instrument_->running()) << "the virtual instrument stopped (strict mode?)";
    }
    for (const auto& path : created_) fs::remove(path);
  }

  static std::string fmt(float value) {
    std::ostringstream out;
    out << value;
    return out.str();
  }

  // instrumentctl on a link; generous timeouts, the emulator may be built with sanitizers.
  static ProgramResult ctl(const std::string& link, std::vector<std::string> args) {
    args.insert(args.begin(), {INSTRUMENTCTL_PATH, "--link", link, "--timeout", "5000"});
    return testing::run_program(args);
  }

  std::string temp_file(const std::string& name) {
    const auto path = fs::temp_directory_path() / ("instrumentctl-vi-" + std::to_string(::getpid()) + "-" + name);
    created_.push_back(path);
    return path.string();
  }

  std::unique_ptr<BackgroundProgram> instrument_;
  std::string pty_;
  std::string tcp_;
  std::vector<fs::path> created_;
};

// A row of a CSV grab: its metadata fields by column name, and its values.
struct GrabRow {
  std::map<std::string, std::string> meta;
  std::vector<double> values;
  std::uint32_t sequence() const { return static_cast<std::uint32_t>(std::stoul(meta.at("sequence"))); }
};

GrabRow grab_row(const FileRow& row) {
  auto text = [](const std::optional<std::uint32_t>& value) { return value ? std::to_string(*value) : std::string(); };
  return GrabRow{{{"timestamp", row.timestamp},
                  {"row", row.row},
                  {"sequence", text(row.sequence)},
                  {"data_type", row.data_type},
                  {"block_fill", text(row.block_fill)},
                  {"block_length", text(row.block_length)},
                  {"integration_time_ms", text(row.integration_time_ms)},
                  {"shutter_1", row.shutter_1},
                  {"shutter_2", row.shutter_2}},
                 row.values};
}

// The rows of a grab file as the library reads it: the dark frame first, if any.
std::vector<GrabRow> read_csv_rows(const std::string& path) {
  const auto file = read_frame_file(path);
  EXPECT_TRUE(file) << file.error().message;
  std::vector<GrabRow> rows;
  if (!file) return rows;
  if (file.value().dark) rows.push_back(grab_row(*file.value().dark));
  for (const auto& row : file.value().frames) rows.push_back(grab_row(row));
  return rows;
}

// The values of each frame row of a CSV grab: comment lines, the header and the
// metadata columns skipped.
std::vector<std::vector<std::uint16_t>> read_csv_values(const std::string& path) {
  std::vector<std::vector<std::uint16_t>> rows;
  for (const auto& row : read_csv_rows(path)) {
    if (row.meta.at("row") != "frame") continue;
    rows.emplace_back(row.values.begin(), row.values.end());
  }
  return rows;
}

void expect_ok(const ProgramResult& result, const std::string& out) {
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, out);
}

TEST_F(VirtualInstrument, EverySubcommandOverThePty) {
  expect_ok(ctl(pty_, {"set-time", "20"}), "");
  expect_ok(ctl(pty_, {"get-time"}), "20\n");
  // A fresh reading waits for a conversion of its own, so it is the model's
  // temperature even right after boot, when the first conversion may still run
  // (a reading bit-bangs the line, which a sanitizer build of the emulator runs
  // far slower than real time).
  const auto reading = ctl(pty_, {"--timeout", "20000", "temperature", "--fresh"});
  EXPECT_EQ(reading.exit_code, 0) << reading.err;
  EXPECT_EQ(reading.out, fmt(TEMPERATURE_C) + "\n");
  expect_ok(ctl(pty_, {"shutter", "close", "2"}), "");
  expect_ok(ctl(pty_, {"shutter", "open", "1"}), "");
  expect_ok(ctl(pty_, {"set-data-type", "average", "--block", "2"}), "");
  expect_ok(ctl(pty_, {"get-data-type"}), "average\n");

  const auto frame = ctl(pty_, {"frame", "--type", "raw"});
  ASSERT_EQ(frame.exit_code, 0) << frame.err;
  EXPECT_EQ(std::count(frame.out.begin(), frame.out.end(), '\n'), static_cast<long>(PIXEL_COUNT));

  const auto exposure = ctl(pty_, {"auto-exposure", "--max-wait", "120"});
  ASSERT_EQ(exposure.exit_code, 0) << exposure.err;
  const int reached = std::stoi(exposure.out);
  EXPECT_GE(reached, 1);
  EXPECT_NE(exposure.err.find("inside the window 56032 to 58981"), std::string::npos) << exposure.err;
  expect_ok(ctl(pty_, {"get-time"}), exposure.out);

  const auto csv = temp_file("grab.csv");
  expect_ok(ctl(pty_, {"grab", "-n", "3", "--type", "moving-average", "-o", csv}), "");
  EXPECT_EQ(read_csv_values(csv).size(), 3u);

  const auto png = temp_file("plot.png");
  expect_ok(ctl(pty_, {"plot", "-n", "4", "--type", "raw", "--width", "400", "--height", "300", "-o", png}), "");
  const auto size = testing::png_size(png);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 400u);
  EXPECT_EQ(size->height, 300u);
}

// The sensor model's values before noise: dark level plus the light of the
// scene over the integration time (or none while the shutter is closed).
std::array<double, emu::kSensorValues> noiseless_values(const emu::SensorScene& scene, double integration_ms, bool lit) {
  std::array<double, emu::kSensorValues> values{};
  for (std::size_t n = 0; n < values.size(); ++n) {
    values[n] = DARK_LEVEL + (lit ? std::round(scene.light(n) * integration_ms) : 0.0);
  }
  return values;
}

// Whether `row` is exactly frame `sequence` as the module sent it.
bool is_frame(const std::vector<std::uint16_t>& row, const std::array<double, emu::kSensorValues>& base,
              std::uint32_t sequence) {
  for (std::size_t n = 0; n < base.size(); ++n) {
    const double value = std::clamp(base[n] + emu::seeded_symmetric(SEED, sequence, n, NOISE), 0.0, 65535.0);
    if (row[n] != static_cast<std::uint16_t>(value)) return false;
  }
  return true;
}


// Each raw row is one whole frame of the sensor model: values 0..513 exactly
// as the module sent them in some frame, value 514 (no sensor data) zero.
TEST_F(VirtualInstrument, GrabOverTcpHoldsTheFramesTheSensorSent) {
  expect_ok(ctl(tcp_, {"set-time", "20"}), "");
  expect_ok(ctl(tcp_, {"shutter", "open", "1"}), "");
  const auto csv = temp_file("raw.csv");
  expect_ok(ctl(tcp_, {"grab", "-n", "6", "--type", "raw", "-o", csv}), "");

  const auto scene = emu::SensorScene::parse(SCENE);
  ASSERT_TRUE(scene);
  const auto lit_frame = noiseless_values(*scene, 20.0, true);
  const auto dark_frame = noiseless_values(*scene, 20.0, false);
  const auto rows = read_csv_values(csv);
  ASSERT_EQ(rows.size(), 6u);
  bool lit_seen = false;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    ASSERT_EQ(rows[r].size(), PIXEL_COUNT);
    EXPECT_EQ(rows[r][514], 0);
    // The noise tells the frames apart; a mismatch shows at the first pixels.
    std::optional<bool> lit;
    for (std::uint32_t sequence = 0; sequence < 2'000'000 && !lit; ++sequence) {
      if (is_frame(rows[r], lit_frame, sequence)) lit = true;
      else if (is_frame(rows[r], dark_frame, sequence)) lit = false;
    }
    ASSERT_TRUE(lit) << "row " << r << " is no frame of the sensor model";
    // The frame in the instrument when the shutter opened is still dark.
    EXPECT_TRUE(*lit || !lit_seen) << "row " << r << ": a dark frame after a lit one";
    lit_seen = lit_seen || *lit;
  }
  EXPECT_TRUE(lit_seen);
}

// The adjustment ends by itself, but not always in its window: the tool
// judges a fresh frame. Both shutters are closed at power-up, so the sensor
// sees its dark level only, whatever time the firmware ends at.
TEST_F(VirtualInstrument, AutoExposureInTheDarkSaysTooDark) {
  const auto exposure = ctl(pty_, {"auto-exposure", "--max-wait", "120"});
  EXPECT_EQ(exposure.exit_code, 8) << exposure.err;
  EXPECT_NE(exposure.err.find("too dark: the peak"), std::string::npos) << exposure.err;
  EXPECT_NE(exposure.err.find("is below the window 56032 to 58981"), std::string::npos) << exposure.err;
  EXPECT_EQ(exposure.out, ctl(pty_, {"get-time"}).out);  // the time it ended at
}

// The first TCP client holds the instrument; a second one is turned away.
TEST_F(VirtualInstrument, ASecondTcpClientIsToldAnotherClientHoldsTheInstrument) {
  const auto port = std::stoi(tcp_.substr(tcp_.rfind(':') + 1));
  const int first = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  ASSERT_EQ(::connect(first, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::this_thread::sleep_for(200ms);  // accepted before the second arrives

  const auto second = ctl(tcp_, {"identity"});
  ::close(first);
  EXPECT_EQ(second.exit_code, 3) << second.err;
  EXPECT_NE(second.err.find("another client holds the instrument"), std::string::npos) << second.err;
  expect_ok(ctl(tcp_, {"identity"}), "QZ7-1699\n");  // free again once the first has left
}

// So much light that even the shortest integration time saturates.
class BrightVirtualInstrument : public VirtualInstrument {
 protected:
  void SetUp() override { start("bg=9000"); }
};

TEST_F(BrightVirtualInstrument, AutoExposureSaysSaturated) {
  expect_ok(ctl(pty_, {"shutter", "open", "1"}), "");
  const auto exposure = ctl(pty_, {"auto-exposure", "--max-wait", "120"});
  EXPECT_EQ(exposure.exit_code, 9) << exposure.err;
  EXPECT_NE(exposure.err.find("saturated: the peak"), std::string::npos) << exposure.err;
  EXPECT_NE(exposure.err.find("is above the window 56032 to 58981"), std::string::npos) << exposure.err;
}

// Value n of sensor frame `sequence` (the model's own count, from 0).
std::uint16_t model_value(const std::array<double, emu::kSensorValues>& base, std::uint32_t sequence, std::size_t n) {
  return static_cast<std::uint16_t>(std::clamp(base[n] + emu::seeded_symmetric(SEED, sequence, n, NOISE), 0.0, 65535.0));
}

// The sensor model's count of the frame a raw row holds, searched for.
std::optional<std::uint32_t> model_sequence_of(const std::vector<std::uint16_t>& row,
                                               const std::array<double, emu::kSensorValues>& base) {
  for (std::uint32_t sequence = 0; sequence < 200'000; ++sequence) {
    if (is_frame(row, base, sequence)) return sequence;
  }
  return std::nullopt;
}

// The instrument counts the frames it received from 1, the model the frames it
// sent from 0, and frames sent before the firmware listened never reach the
// count: the two differ by a constant while no frame is lost. Found from one
// lit raw frame.
std::int64_t model_offset(const std::string& csv_path, const std::array<double, emu::kSensorValues>& lit) {
  const auto rows = read_csv_rows(csv_path);
  if (rows.empty()) return -1;
  const std::vector<std::uint16_t> values(rows.back().values.begin(), rows.back().values.end());
  const auto model = model_sequence_of(values, lit);
  if (!model) return -1;
  return std::int64_t{*model} - rows.back().sequence();
}

// At an integration time well above what a request takes, the rows are every
// frame the sensor delivered, in order: consecutive sequence numbers, each row
// exactly the model's frame of that number. Paced to the wall clock, so the
// tool's waits mean what they say; an emulator that falls behind (a loaded
// machine) lets virtual time run slower for a while rather than make it up in a
// burst, so a host's requests reach the line when it sends them.
class PacedVirtualInstrument : public VirtualInstrument {
 protected:
  void SetUp() override { start(SCENE, {"--realtime"}); }
};

TEST_F(PacedVirtualInstrument, GrabRowsAreEveryFrameInOrderAtASlowIntegrationTime) {
  expect_ok(ctl(tcp_, {"set-time", "1000"}), "");
  expect_ok(ctl(tcp_, {"shutter", "open", "1"}), "");
  const auto scene = emu::SensorScene::parse(SCENE);
  ASSERT_TRUE(scene);
  const auto lit = noiseless_values(*scene, 1000.0, true);
  const auto csv = temp_file("every.csv");
  // The first frames after the shutter opened may still be dark; the offset comes
  // from the last of these rows, taken once the light is in.
  expect_ok(ctl(tcp_, {"grab", "-n", "2", "--type", "raw", "-o", csv}), "");
  const auto offset = model_offset(csv, lit);
  ASSERT_GE(offset, 0) << "the last row is no lit frame of the sensor model";

  expect_ok(ctl(tcp_, {"grab", "-n", "6", "--type", "raw", "-o", csv}), "");
  const auto rows = read_csv_rows(csv);
  ASSERT_EQ(rows.size(), 6u);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    SCOPED_TRACE(r);
    if (r > 0) {
      EXPECT_EQ(rows[r].sequence(), rows[r - 1].sequence() + 1) << "a gap or a repeat";
    }
    EXPECT_EQ(rows[r].meta.at("integration_time_ms"), "1000");
    EXPECT_EQ(rows[r].meta.at("shutter_1"), "open");
    const auto model = static_cast<std::uint32_t>(rows[r].sequence() + offset);
    for (std::size_t n = 0; n < emu::kSensorValues; ++n) {
      ASSERT_EQ(rows[r].values[n], model_value(lit, model, n)) << "pixel " << n;
    }
  }
}

// Wherever a frame with its state fits on the line between two sensor frames
// (12 ms and longer), a grab holds every frame (every block) the sensor
// delivered: no gap and no repeat in the sequence numbers, for every type.
TEST_F(PacedVirtualInstrument, GrabHoldsEveryFrameOfEveryTypeWhereTheLineCarriesThem) {
  expect_ok(ctl(tcp_, {"shutter", "open", "1"}), "");
  struct Case {
    std::string time_ms;
    std::vector<std::string> type;
    std::uint32_t step;  // frames from one row to the next
  };
  const Case cases[] = {
      {"12", {"raw"}, 1},          {"12", {"raw-smoothed"}, 1},         {"12", {"moving-average"}, 1},
      {"20", {"raw-smoothed"}, 1}, {"12", {"average-smoothed", "--block", "2"}, 3},
      {"20", {"average", "--block", "1"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type.front() + " at " + c.time_ms + " ms");
    expect_ok(ctl(tcp_, {"set-time", c.time_ms}), "");
    const auto csv = temp_file("every.csv");
    std::vector<std::string> args{"grab", "-n", "40", "-o", csv, "--type"};
    args.insert(args.end(), c.type.begin(), c.type.end());
    expect_ok(ctl(tcp_, args), "");
    const auto rows = read_csv_rows(csv);
    ASSERT_EQ(rows.size(), 40u);
    std::vector<std::size_t> off_step;
    for (std::size_t r = 1; r < rows.size(); ++r) {
      if (rows[r].sequence() != rows[r - 1].sequence() + c.step) off_step.push_back(r);
    }
    EXPECT_EQ(off_step, std::vector<std::size_t>{}) << "rows that do not follow their predecessor by " << c.step
                                                    << " frames";
  }
}

// Ctrl-C while the instrument adjusts (saturated, it steps down a few ms a
// second, serving no frames meanwhile): the tool ends the adjustment, and the
// instrument measures again at once, at the time the user had.
class PacedBrightVirtualInstrument : public VirtualInstrument {
 protected:
  void SetUp() override { start("bg=9000", {"--realtime"}); }
};

TEST_F(PacedBrightVirtualInstrument, CtrlCDuringAutoExposureEndsTheAdjustment) {
  expect_ok(ctl(tcp_, {"shutter", "open", "1"}), "");
  expect_ok(ctl(tcp_, {"set-time", "90"}), "");
  testing::RunningProgram program(
      {INSTRUMENTCTL_PATH, "--link", tcp_, "--timeout", "2000", "auto-exposure", "--max-wait", "600"},
      testing::ProgramOptions{{}, 120s, {}, {}});
  std::this_thread::sleep_for(3s);  // a few steps under way
  program.send_signal(SIGINT);
  const auto result = program.finish();
  EXPECT_EQ(result.exit_code, 128 + SIGINT) << result.err;
  EXPECT_NE(result.err.find("interrupted by SIGINT: the adjustment was ended and the integration time set back to 90 ms"),
            std::string::npos)
      << result.err;
  const auto frame = ctl(tcp_, {"--retries", "0", "frame"});
  EXPECT_EQ(frame.exit_code, 0) << "measuring again: " << frame.err;
  expect_ok(ctl(tcp_, {"get-time"}), "90\n");
}

// --type average --block 4: each row a whole block, each block once, and its
// values the block rule (a running mean truncated at each step) applied to the
// four frames the model sent up to the row's sequence number.
TEST_F(VirtualInstrument, WholeBlockAveragesAreTheBlockRuleOnTheModelsFrames) {
  expect_ok(ctl(tcp_, {"set-time", "20"}), "");
  expect_ok(ctl(tcp_, {"shutter", "open", "1"}), "");
  const auto scene = emu::SensorScene::parse(SCENE);
  ASSERT_TRUE(scene);
  const auto lit = noiseless_values(*scene, 20.0, true);
  const auto raw = temp_file("raw.csv");
  expect_ok(ctl(tcp_, {"grab", "-n", "3", "--type", "raw", "-o", raw}), "");
  const auto offset = model_offset(raw, lit);
  ASSERT_GE(offset, 0);

  const auto csv = temp_file("blocks.csv");
  expect_ok(ctl(tcp_, {"grab", "-n", "4", "--type", "average", "--block", "4", "-o", csv}), "");
  const auto rows = read_csv_rows(csv);
  ASSERT_EQ(rows.size(), 4u);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    SCOPED_TRACE(r);
    EXPECT_EQ(rows[r].meta.at("block_fill"), "4");
    EXPECT_EQ(rows[r].meta.at("block_length"), "4");
    // Blocks come every five frames (the fifth only restarts the count).
    if (r > 0) {
      EXPECT_GT(rows[r].sequence(), rows[r - 1].sequence());
      EXPECT_EQ((rows[r].sequence() - rows[r - 1].sequence()) % 5, 0u) << "not a block of its own";
    }
    const auto last = static_cast<std::uint32_t>(rows[r].sequence() + offset);
    for (std::size_t n = 0; n < emu::kSensorValues; ++n) {
      std::uint32_t mean = 0;
      for (std::uint32_t k = 0; k < 4; ++k) mean = (k * mean + model_value(lit, last - 3 + k, n)) / (k + 1);
      ASSERT_EQ(rows[r].values[n], mean) << "pixel " << n;
    }
  }
}

// --dark on the real image: the dark row is the dark level (within the noise),
// each row that frame minus it, and shutter 1 open again for the rows.
TEST_F(VirtualInstrument, DarkGrabSubtractsFramesTakenWithTheShutterClosed) {
  expect_ok(ctl(tcp_, {"set-time", "20"}), "");
  expect_ok(ctl(tcp_, {"shutter", "open", "1"}), "");
  const auto scene = emu::SensorScene::parse(SCENE);
  ASSERT_TRUE(scene);
  const auto lit = noiseless_values(*scene, 20.0, true);
  const auto csv = temp_file("dark.csv");
  expect_ok(ctl(tcp_, {"grab", "-n", "3", "--type", "raw", "--dark", "4", "-o", csv}), "");
  const auto rows = read_csv_rows(csv);
  ASSERT_EQ(rows.size(), 4u);
  const auto& dark = rows[0];
  EXPECT_EQ(dark.meta.at("row"), "dark");
  EXPECT_EQ(dark.meta.at("shutter_1"), "closed");
  for (std::size_t n = 0; n < emu::kSensorValues; ++n) EXPECT_NEAR(dark.values[n], DARK_LEVEL, NOISE) << n;
  const auto first_row = std::uint32_t{rows[1].sequence()};
  EXPECT_GT(first_row, dark.sequence());
  for (std::size_t r = 1; r < rows.size(); ++r) {
    SCOPED_TRACE(r);
    EXPECT_EQ(rows[r].meta.at("shutter_1"), "open");
    // Add the dark frame back: the row is a lit frame of the model.
    std::vector<std::uint16_t> values;
    for (std::size_t n = 0; n < PIXEL_COUNT; ++n) values.push_back(static_cast<std::uint16_t>(std::lround(rows[r].values[n] + dark.values[n])));
    EXPECT_TRUE(model_sequence_of(values, lit)) << "not a lit frame less the dark frame";
  }
}

// A lamp whose lines fall where a known polynomial puts the shipped mercury-
// argon list (every line the sensor sees, blends included, at several
// strengths), at the noise level of the test's parameter.
class CalibrationScene : public VirtualInstrument, public ::testing::WithParamInterface<std::uint32_t> {
 protected:
  static inline const AxisPolynomial kTruth{{352.0, 1.02, -8e-5}};

  void SetUp() override {
    config_ = temp_file("config");
    start(scene_through(kTruth, 0), {}, GetParam());
  }
  void TearDown() override {
    fs::remove_all(config_);
    VirtualInstrument::TearDown();
  }

  static double pixel_of(const AxisPolynomial& axis, double value) {
    double pixel = 250;
    for (int i = 0; i < 50; ++i) pixel -= (axis.at(pixel) - value) / axis.slope(pixel);
    return pixel;
  }

  // The lines of the list (the first `count`, 0: all) at their pixels.
  static std::string scene_through(const AxisPolynomial& axis, std::size_t count) {
    auto list = read_line_list(LINE_LIST_DIR "/hg-ar.txt");
    std::string scene = "bg=20";
    const double strengths[] = {1500, 900, 400, 1200, 250, 700};
    std::size_t placed = 0;
    for (std::size_t n = 0; n < list.value().lines.size() && (count == 0 || placed < count); ++n) {
      const double pixel = pixel_of(axis, list.value().lines[n].value);
      if (pixel < 0 || pixel > 513) continue;
      std::ostringstream peak;
      peak << std::setprecision(10) << ',' << pixel << ":1.5:" << strengths[n % 6];
      scene += peak.str();
      ++placed;
    }
    return scene;
  }

  // instrumentctl with the test's own configuration directory.
  ProgramResult configured(std::vector<std::string> args) {
    args.insert(args.begin(), {INSTRUMENTCTL_PATH, "--link", tcp_, "--timeout", "5000"});
    return testing::run_program(args, {"XDG_CONFIG_HOME=" + config_}, std::chrono::seconds(120));
  }

  ProgramResult calibrate(std::vector<std::string> args) {
    args.insert(args.begin(), {"calibrate", "--lines", LINE_LIST_DIR "/hg-ar.txt", "--type", "raw"});
    return configured(args);
  }

  fs::path kept() const { return fs::path(config_) / "instrumentctl" / "calibration" / "QZ7-1699_1.1.0.json"; }

  std::string config_;
};

TEST_P(CalibrationScene, RecoversThePolynomialTheLinesWerePlacedBy) {
  expect_ok(ctl(tcp_, {"set-time", "20"}), "");
  expect_ok(ctl(tcp_, {"shutter", "open", "1"}), "");
  const auto done = calibrate({"-n", "10"});
  ASSERT_EQ(done.exit_code, 0) << done.out << done.err;
  EXPECT_NE(done.out.find("RMS "), std::string::npos) << done.out;
  auto calibration = read_calibration_file(kept());
  ASSERT_TRUE(calibration) << calibration.error().message;
  EXPECT_EQ(calibration.value().instrument, "QZ7-1699");
  EXPECT_EQ(calibration.value().unit, "nm");
  EXPECT_GE(calibration.value().lines.size(), 5u);
  // Over every pixel the sensor has, how far the fitted axis is from the true one.
  double sum = 0;
  for (std::size_t p = 0; p < emu::kSensorValues; ++p) {
    const double x = static_cast<double>(p);
    const double miss = (calibration.value().polynomial().at(x) - kTruth.at(x)) / kTruth.slope(x);
    sum += miss * miss;
  }
  EXPECT_LT(std::sqrt(sum / emu::kSensorValues), 0.05);

  // grab writes the axis, in both formats; --pixels leaves it out.
  for (const std::string name : {"calibrated.csv", "calibrated.json"}) {
    const auto path = temp_file(name);
    const auto grabbed = configured({"grab", "-n", "2", "-o", path});
    ASSERT_EQ(grabbed.exit_code, 0) << grabbed.err;
    auto file = read_frame_file(path);
    ASSERT_TRUE(file) << file.error().message;
    ASSERT_TRUE(file.value().axis) << name;
    EXPECT_EQ(file.value().axis->unit, "nm");
    EXPECT_EQ(file.value().axis->identity, calibration.value().identity());
    EXPECT_EQ(file.value().axis->coefficients, calibration.value().coefficients);
    EXPECT_EQ(file.value().axis->values, calibration.value().polynomial().values(PIXEL_COUNT));
    EXPECT_EQ(file.value().header_value("axis_unit"), "nm");
    EXPECT_EQ(file.value().frames.size(), 2u);
  }
  const auto pixels = temp_file("pixels.csv");
  ASSERT_EQ(configured({"grab", "-n", "1", "--pixels", "-o", pixels}).exit_code, 0);
  auto in_pixels = read_frame_file(pixels);
  ASSERT_TRUE(in_pixels);
  EXPECT_FALSE(in_pixels.value().axis);
  EXPECT_EQ(in_pixels.value().header_value("axis_unit"), "pixel");

  // The plot draws the calibrated axis, or the pixels when asked.
  for (const bool pixels : {false, true}) {
    const auto png = temp_file(pixels ? "pixels.png" : "calibrated.png");
    std::vector<std::string> args{"plot", "-o", png};
    if (pixels) args.push_back("--pixels");
    const auto plotted = configured(args);
    EXPECT_EQ(plotted.exit_code, 0) << plotted.err;
    EXPECT_TRUE(testing::png_size(png)) << png;
  }
}

INSTANTIATE_TEST_SUITE_P(NoiseLevels, CalibrationScene, ::testing::Values(8u, 100u, 400u));

// The same lamp with only a few of its lines, or against another lamp's list.
class RefusedCalibration : public CalibrationScene {};

TEST_P(RefusedCalibration, WritesNothingAndKeepsTheOldCalibration) {
  expect_ok(ctl(tcp_, {"set-time", "20"}), "");
  expect_ok(ctl(tcp_, {"shutter", "open", "1"}), "");
  const auto wrong_list = calibrate({"--lines", LINE_LIST_DIR "/ne.txt"});
  EXPECT_EQ(wrong_list.exit_code, 11) << wrong_list.out << wrong_list.err;
  EXPECT_NE(wrong_list.err.find("no calibration was written"), std::string::npos) << wrong_list.err;
  EXPECT_FALSE(fs::exists(kept()));

  ASSERT_EQ(calibrate({}).exit_code, 0);
  const auto before = read_calibration_file(kept());
  ASSERT_TRUE(before);
  start(scene_through(kTruth, 3), {}, GetParam());
  expect_ok(ctl(tcp_, {"shutter", "open", "1"}), "");
  const auto too_few = calibrate({});
  EXPECT_EQ(too_few.exit_code, 11) << too_few.out << too_few.err;
  EXPECT_NE(too_few.err.find("--min-lines"), std::string::npos) << too_few.err;
  const auto after = read_calibration_file(kept());
  ASSERT_TRUE(after);
  EXPECT_EQ(after.value().created, before.value().created);
}

INSTANTIATE_TEST_SUITE_P(Quiet, RefusedCalibration, ::testing::Values(8u));

}  // namespace
}  // namespace instrument
