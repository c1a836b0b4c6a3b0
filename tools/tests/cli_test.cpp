// instrumentctl against the scripted instrument: every subcommand once, the
// files it writes, and the exit codes scripts rely on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "fake_instrument.h"
#include "instrumentctl.h"
#include "png_info.h"
#include "process.h"
#include "project_version.h"

namespace instrument {
namespace {

using testing::FakeInstrument;
using testing::FakeModel;
using testing::Reply;
using testing::Request;
namespace fs = std::filesystem;

struct Outcome {
  int code;
  std::string out;
  std::string err;
};

Outcome run_cli(std::vector<std::string> args, bool terminal = false) {
  args.insert(args.begin(), "instrumentctl");
  std::vector<const char*> argv;
  for (const auto& arg : args) argv.push_back(arg.c_str());
  std::ostringstream out, err;
  const int code = cli::run(static_cast<int>(argv.size()), argv.data(), {out, err, terminal});
  return {code, out.str(), err.str()};
}

class Cli : public ::testing::Test {
 protected:
  Outcome run(std::vector<std::string> args, bool terminal = false) {
    args.insert(args.begin(), {"--link", fake.link(), "--timeout", "500"});
    return run_cli(std::move(args), terminal);
  }
  std::string temp_file(const std::string& name) {
    const auto path = fs::temp_directory_path() / ("instrumentctl-test-" + std::to_string(::getpid()) + "-" + name);
    created.push_back(path);
    return path.string();
  }
  void TearDown() override {
    for (const auto& path : created) fs::remove(path);
  }

  FakeInstrument fake{FakeInstrument::Transport::Pty};
  std::vector<fs::path> created;
};

struct SimpleCase {
  std::vector<std::string> args;
  std::string out;
  std::function<bool(const FakeModel&)> effect;
};

TEST_F(Cli, EachCommandPrintsItsValueOrChangesTheSetting) {
  const SimpleCase cases[] = {
      {{"identity"}, "QZ7-1699\n", nullptr},
      {{"get-time"}, "20\n", nullptr},
      {{"set-time", "35"}, "", [](const FakeModel& m) { return m.time_ms == 35; }},
      {{"temperature"}, "23.5\n", nullptr},
      {{"shutter", "open", "1"}, "", [](const FakeModel& m) { return m.shutter_open[1] == 1; }},
      {{"shutter", "close", "1"}, "", [](const FakeModel& m) { return m.shutter_open[1] == 0; }},
      {{"set-data-type", "average", "--block", "8"}, "",
       [](const FakeModel& m) { return m.data_type == 1 && m.block_length == 8; }},
      {{"get-data-type"}, "average\n", nullptr},
  };
  fake.model().peak_value = 57000;  // inside the exposure window
  for (const auto& c : cases) {
    const auto result = run(c.args);
    SCOPED_TRACE(c.args.front());
    EXPECT_EQ(result.code, cli::EXIT_OK) << result.err;
    EXPECT_EQ(result.out, c.out);
    if (c.effect) {
      EXPECT_TRUE(c.effect(fake.model()));
    }
  }
}

TEST_F(Cli, FramePrintsPixelAndCountsLines) {
  const auto result = run({"frame", "--type", "raw"});
  ASSERT_EQ(result.code, cli::EXIT_OK) << result.err;
  std::istringstream lines(result.out);
  std::string line;
  std::size_t pixel = 0;
  for (; std::getline(lines, line); ++pixel) {
    ASSERT_EQ(line, std::to_string(pixel) + "," + std::to_string(FakeModel::frame_value(0, pixel)));
  }
  EXPECT_EQ(pixel, PIXEL_COUNT);
}

TEST_F(Cli, GrabWritesOneCsvRowPerFrameWithTheValuesSent) {
  const auto path = temp_file("grab.csv");
  const auto result = run({"grab", "-n", "3", "--type", "moving-average", "-o", path});
  ASSERT_EQ(result.code, cli::EXIT_OK) << result.err;
  EXPECT_EQ(fake.model().data_type, 4);
  EXPECT_EQ(result.err, "");  // no progress bar when nobody watches

  std::ifstream csv(path);
  std::string line;
  std::getline(csv, line);
  EXPECT_TRUE(line.starts_with("# status: complete, 3 of 3 rows")) << line;
  do {
    std::getline(csv, line);
  } while (line.starts_with('#'));
  EXPECT_TRUE(line.starts_with("timestamp,p0,"));
  for (int frame = 0; frame < 3; ++frame) {
    ASSERT_TRUE(std::getline(csv, line));
    std::istringstream fields(line);
    std::string field;
    std::getline(fields, field, ',');
    EXPECT_EQ(field.size(), std::string("2024-05-17T09:41:02.000123Z").size());
    for (std::size_t pixel = 0; pixel < PIXEL_COUNT; ++pixel) {
      ASSERT_TRUE(std::getline(fields, field, ','));
      ASSERT_EQ(std::stoi(field), FakeModel::frame_value(frame, pixel)) << "frame " << frame << " pixel " << pixel;
    }
    EXPECT_FALSE(std::getline(fields, field, ','));
  }
  EXPECT_FALSE(std::getline(csv, line));
}

TEST_F(Cli, GrabToJsonAndWithAProgressBarOnATerminal) {
  const auto path = temp_file("grab.json");
  const auto result = run({"grab", "-n", "2", "-o", path}, /*terminal=*/true);
  ASSERT_EQ(result.code, cli::EXIT_OK) << result.err;
  EXPECT_NE(result.err.find("2/2"), std::string::npos);

  std::ifstream json(path);
  const auto document = nlohmann::json::parse(json);
  EXPECT_EQ(document["status"], "complete");
  EXPECT_EQ(document["data_type"], "raw");
  EXPECT_EQ(document["frames"].size(), 2u);
}

TEST_F(Cli, PlotWritesAPngOfTheGivenSize) {
  const auto path = temp_file("plot.png");
  const auto result = run({"plot", "-n", "2", "--width", "320", "--height", "200", "-o", path});
  ASSERT_EQ(result.code, cli::EXIT_OK) << result.err;
  EXPECT_EQ(fake.requests().size(), 3u);  // get-data-type, two frames
  const auto size = testing::png_size(path);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 320u);
  EXPECT_EQ(size->height, 200u);
}

TEST_F(Cli, ExitCodesTellWhatWentWrong) {
  EXPECT_EQ(run_cli({"identity"}).code, cli::EXIT_USAGE);  // no link
  EXPECT_EQ(run({"set-time", "0"}).code, cli::EXIT_USAGE);
  EXPECT_EQ(run({"grab", "--type", "bright"}).code, cli::EXIT_USAGE);
  EXPECT_EQ(run_cli({"--link", "/dev/no-such-port", "identity"}).code, cli::EXIT_LINK);
  EXPECT_EQ(run({"grab", "-o", "/no-such-dir/frames.csv"}).code, cli::EXIT_OUTPUT);

  fake.model().temperature_c = std::numeric_limits<float>::quiet_NaN();
  const auto no_reading = run({"temperature"});
  EXPECT_EQ(no_reading.code, cli::EXIT_NOT_AVAILABLE);
  EXPECT_EQ(no_reading.out, "");

  fake.model().data_type = 7;  // a code for which the instrument sends nothing
  EXPECT_EQ(run({"grab"}).code, cli::EXIT_NOT_AVAILABLE);

  fake.model().adjustment_requests = -1;
  EXPECT_EQ(run({"auto-exposure", "--max-wait", "0.3"}).code, cli::EXIT_NOT_AVAILABLE);

  fake.set_responder([](const Request&) { return Reply{}; });
  const auto silent = run({"--retries", "1", "get-time"});
  EXPECT_EQ(silent.code, cli::EXIT_NO_REPLY);
  EXPECT_EQ(silent.err, "instrumentctl: no reply to get-integration-time after 2 attempts (500 ms each)\n");

  fake.set_responder([&](const Request& request) {
    auto reply = fake.model().respond(request);
    reply.bytes.back() ^= 0xFF;
    return reply;
  });
  const auto damaged = run({"-v", "identity"});
  EXPECT_EQ(damaged.code, cli::EXIT_BAD_REPLY);
  EXPECT_NE(damaged.err.find("get-identity: damaged reply, damaged reply, damaged reply"), std::string::npos);
}

// auto-exposure used to exit 0 whatever the outcome; now a fresh raw frame's
// peak is judged against the window, with a code for each way of missing it.
TEST_F(Cli, AutoExposureJudgesAFreshFrameAgainstTheWindow) {
  struct Case {
    std::uint16_t peak;
    std::uint32_t ends_at_ms;
    int code;
    std::string verdict;
  };
  const Case cases[] = {
      {57000, 42, cli::EXIT_OK, "peak 57000 at 42 ms, inside the window 56032 to 58981"},
      {56032, 42, cli::EXIT_OK, "inside the window"},
      {58981, 42, cli::EXIT_OK, "inside the window"},
      {56031, 99, cli::EXIT_TOO_DARK, "too dark: the peak 56031 at 99 ms is below the window 56032 to 58981, and 99 ms "
                                      "is the longest time the adjustment reaches"},
      {0, 1170, cli::EXIT_TOO_DARK, "at 1170 ms is below the window"},  // 0: the fake's plain frames, dim
      {58982, 11, cli::EXIT_SATURATED, "saturated: the peak 58982 at 11 ms is above the window 56032 to 58981, and "
                                       "11 ms is the shortest time the adjustment reaches"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peak);
    fake.model().peak_value = c.peak;
    fake.model().adjusted_time_ms = c.ends_at_ms;
    fake.model().data_type = 1;  // the peak is judged on a raw frame all the same
    const auto result = run({"auto-exposure", "--max-wait", "5"});
    EXPECT_EQ(result.code, c.code) << result.err;
    EXPECT_EQ(result.out, std::to_string(c.ends_at_ms) + "\n");
    EXPECT_NE(result.err.find(c.verdict), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("the data type is now raw (it was average)"), std::string::npos) << result.err;
    EXPECT_EQ(fake.model().data_type, 0);
  }
}

// A fake device once cleared the terminal through its identity.
TEST_F(Cli, IdentityShowsOnlyPrintableCharacters) {
  fake.model().identity = "\x1b[2JQZ\x07\\";  // eight bytes, as an identity has
  const auto result = run({"identity"});
  EXPECT_EQ(result.code, cli::EXIT_OK) << result.err;
  EXPECT_EQ(result.out, "\\x1B[2JQZ\\x07\\\\\n");
}

TEST_F(Cli, MessagesNameTheValueAndTheRule) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"set-time", "abc"}, "'abc' is not a whole number of milliseconds from 1 to 4294967"},
      {{"set-time", "0"}, "0 is outside the range: it must be a whole number of milliseconds from 1 to 4294967"},
      {{"frobnicate"}, "unknown subcommand 'frobnicate'; the subcommands are identity, get-time, set-time"},
      {{"grab", "--type", "bright"}, "unknown data type 'bright' (raw, average, raw-smoothed"},
      {{"shutter", "ajar", "1"}, "'ajar' is not one of: open, close"},
      {{"auto-exposure", "--max-wait", "soon"}, "'soon' is not a number of seconds from 0.1 to 3600"},
  };
  for (const auto& [args, message] : cases) {
    const auto result = run(args);
    EXPECT_EQ(result.code, cli::EXIT_USAGE);
    EXPECT_NE(result.err.find(message), std::string::npos) << result.err;
  }
  // A port that another program holds.
  const int holder = ::open(fake.link().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  const auto busy = run({"identity"});
  ::close(holder);
  EXPECT_EQ(busy.code, cli::EXIT_LINK);
  EXPECT_EQ(busy.err, "instrumentctl: " + fake.link() + " is in use by another program (it holds the port's lock)\n");
}

TEST(CliHelp, VersionNamesTheProjectVersionAndTheBuild) {
  const auto version = run_cli({"--version"});  // needs no link
  EXPECT_EQ(version.code, cli::EXIT_OK);
  EXPECT_TRUE(version.out.starts_with("instrumentctl " PROJECT_VERSION_TEXT " (build " PROJECT_BUILD_TEXT ")"))
      << version.out;
}

TEST(CliHelp, TeachesTheSubcommandsAndTheExitCodes) {
  const auto help = run_cli({"--help"});
  EXPECT_EQ(help.code, cli::EXIT_OK);
  for (const char* word : {"identity", "set-time", "auto-exposure", "grab", "plot", "INSTRUMENT_LINK", "Exit codes"}) {
    EXPECT_NE(help.out.find(word), std::string::npos) << word;
  }
}

// The program itself, its link taken from the environment.
TEST(CliProgram, RunsWithTheLinkFromTheEnvironment) {
  FakeInstrument fake(FakeInstrument::Transport::Tcp);
  const auto result = testing::run_program({INSTRUMENTCTL_PATH, "identity"}, {"INSTRUMENT_LINK=" + fake.link()});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "QZ7-1699\n");
}

}  // namespace
}  // namespace instrument
