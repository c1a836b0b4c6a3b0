// instrumentctl against the virtual instrument: the real firmware image on
// the emulated board, through its pseudo-terminal and its TCP endpoint, in
// strict mode and as fast as the emulator runs.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "board/seeded_noise.h"
#include "board/sensor_module.h"
#include "png_info.h"
#include "process.h"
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

  void start(const std::string& scene) {
    if (!fs::exists(FIRMWARE_ELF_PATH)) GTEST_SKIP() << "no firmware image at " << FIRMWARE_ELF_PATH;
    instrument_ = std::make_unique<BackgroundProgram>(std::vector<std::string>{
        VIRTUAL_INSTRUMENT_PATH, "--elf", FIRMWARE_ELF_PATH, "--link", "both", "--tcp-port", "0", "--strict",
        "--status-interval", "0", "--scene", scene, "--dark-level", std::to_string(DARK_LEVEL), "--noise",
        std::to_string(NOISE), "--seed", std::to_string(SEED), "--temperature", fmt(TEMPERATURE_C)});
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

// The values of each row of a CSV grab: comment lines and the header skipped.
std::vector<std::vector<std::uint16_t>> read_csv_values(const std::string& path) {
  std::ifstream csv(path);
  std::string line;
  std::vector<std::vector<std::uint16_t>> rows;
  while (std::getline(csv, line)) {
    if (line.starts_with('#') || line.starts_with("timestamp")) continue;
    std::istringstream fields(line);
    std::string field;
    std::getline(fields, field, ',');  // timestamp
    auto& row = rows.emplace_back();
    while (std::getline(fields, field, ',')) row.push_back(static_cast<std::uint16_t>(std::stoul(field)));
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

}  // namespace
}  // namespace instrument
