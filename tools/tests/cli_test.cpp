// instrumentctl against the scripted instrument: every subcommand once, the
// files it writes, and the exit codes scripts rely on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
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

// One finished invocation as a script would see it: the exit code and the two output streams, kept
// apart so a test can require one of them to be empty.
struct Outcome {
  int code;
  std::string out;
  std::string err;
};

// Runs the tool inside the test process by calling cli::run with string streams in place of stdout
// and stderr. The program name is inserted before any pointer is taken, because inserting into the
// vector moves its strings and would leave earlier c_str() pointers dangling. args must stay
// untouched until cli::run returns.
Outcome run_cli(std::vector<std::string> args, bool terminal = false) {
  args.insert(args.begin(), "instrumentctl");
  std::vector<const char*> argv;
  for (const auto& arg : args) argv.push_back(arg.c_str());
  std::ostringstream out, err;
  const int code = cli::run(static_cast<int>(argv.size()), argv.data(), {out, err, terminal});
  return {code, out.str(), err.str()};
}

// googletest builds a new fixture for each test, so the fake and its model start from their
// defaults every time. Within one test the model keeps its state from one run() to the next, and
// several tests rely on that.
class Cli : public ::testing::Test {
 protected:
  // Puts the global options in front of the caller's arguments, so a test can add its own before
  // the subcommand: {"--retries", "0", "status"} becomes --link <link> --timeout 500 --retries 0
  // status. The 500 also shows up in the expected no-reply message, so the two must change
  // together.
  Outcome run(std::vector<std::string> args, bool terminal = false) {
    args.insert(args.begin(), {"--link", fake.link(), "--timeout", "500"});
    return run_cli(std::move(args), terminal);
  }
  // Only names a path and records it for TearDown; it creates nothing. The process id keeps test
  // processes running at the same time from sharing a file. Asking for the same name twice in one
  // test gives the same path, recorded twice.
  std::string temp_file(const std::string& name) {
    const auto path = fs::temp_directory_path() / ("instrumentctl-test-" + std::to_string(::getpid()) + "-" + name);
    created.push_back(path);
    return path.string();
  }
  // Runs after a failed ASSERT as well, so files do not pile up. fs::remove returns false for a
  // path that does not exist, which covers runs that wrote no file and paths recorded twice.
  void TearDown() override {
    for (const auto& path : created) fs::remove(path);
  }

  // With the Pty transport the link is a device path that can be opened like a serial port; the
  // test of the busy port opens and locks it directly.
  FakeInstrument fake{FakeInstrument::Transport::Pty};
  std::vector<fs::path> created;
};

// A command line, its exact stdout, and a check on the model afterwards. A nullptr effect makes an
// empty std::function, which tests as false, so commands that only read skip that check.
struct SimpleCase {
  std::vector<std::string> args;
  std::string out;
  std::function<bool(const FakeModel&)> effect;
};

TEST_F(Cli, EachCommandPrintsItsValueOrChangesTheSetting) {
  // The order matters, since all cases share one fake: get-time must see the default 20 before
  // set-time changes it, close needs the shutter that open left open, and get-data-type prints the
  // average set just before it.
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

TEST_F(Cli, StatusPrintsEachHealthCounterByName) {
  const auto result = run({"status"});
  ASSERT_EQ(result.code, cli::EXIT_OK) << result.err;
  // The whole text is compared, so order, names and padding are all fixed. Values start at column
  // 28 counted from 0: the longest name, host_transmissions_aborted, has 26 characters and two
  // blanks after it, while uptime_ms has 9 and gets 19.
  EXPECT_EQ(result.out,
            "uptime_ms                   123456\n"
            "sensor_frames_received      9000\n"
            "sensor_frames_torn          2\n"
            "sensor_rearms_refused       0\n"
            "sensor_link_restarts        1\n"
            "host_bytes_dropped          0\n"
            "host_frames_failed_length   3\n"
            "host_frames_failed_crc      4\n"
            "host_bytes_given_up_quiet   25\n"
            "thermometer_retries         1\n"
            "thermometer_failures        0\n"
            "exposure_steps              7\n"
            "host_transmissions_aborted  0\n");
  fake.model().has_health = false;
  // A firmware without the counters is noticed by its silence, so --retries 0 limits the case to a
  // single 500 ms wait. The exit code remains the one for a missing reply; only the message adds
  // the likely reason.
  const auto old_firmware = run({"--retries", "0", "status"});
  EXPECT_EQ(old_firmware.code, cli::EXIT_NO_REPLY);
  EXPECT_NE(old_firmware.err.find("predates the health counters"), std::string::npos) << old_firmware.err;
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

// A CSV grab as a script reads it: the "# key: value" header and the rows.
struct CsvRow {
  // The nine leading columns in file order, kept as text so that an empty field, such as the
  // sequence from an old firmware, stays distinct from 0.
  std::string timestamp, row, sequence, data_type, block_fill, block_length, integration_time_ms, shutter_1, shutter_2;
  std::vector<std::string> values;
};
struct CsvGrab {
  // Looking up a missing key with [] inserts an empty string, so an absent entry fails a
  // comparison instead of crashing. To prove that a key is absent, use contains() before anything
  // has indexed it.
  std::map<std::string, std::string> header;
  std::string columns;
  std::vector<CsvRow> rows;
};

// Sorts the lines by how they begin: "# " is header, "timestamp," is the column line, and
// everything else is a row. A file that cannot be opened gives an empty grab, which the callers'
// checks on the row count then catch.
CsvGrab read_grab(const std::string& path) {
  CsvGrab grab;
  std::ifstream csv(path);
  for (std::string line; std::getline(csv, line);) {
    if (line.starts_with("# ")) {
      // Splits at the first ": " only, so a value with colons of its own stays whole, as in "cut
      // short, 4 of 10 rows: shutter 1 closed...". For "# dark: no" the colon is at 6, the key is
      // the 4 characters from 2, and the value starts at 8.
      const auto colon = line.find(": ");
      grab.header[line.substr(2, colon - 2)] = line.substr(colon + 2);
      continue;
    }
    if (line.starts_with("timestamp,")) {
      grab.columns = line;
      continue;
    }
    std::istringstream fields(line);
    CsvRow row;
    // The order of these pointers is the column order of the file. An empty field still uses up
    // its comma, so the fields after it stay in place.
    for (auto* field : {&row.timestamp, &row.row, &row.sequence, &row.data_type, &row.block_fill, &row.block_length,
                        &row.integration_time_ms, &row.shutter_1, &row.shutter_2}) {
      std::getline(fields, *field, ',');
    }
    // Whatever follows the nine fixed fields is a pixel value, however many there are; the callers
    // check the count.
    for (std::string value; std::getline(fields, value, ',');) row.values.push_back(value);
    grab.rows.push_back(std::move(row));
  }
  return grab;
}

// The pixel as a plain integer, the form in which a grab without dark subtraction writes it. Rows
// from --dark carry two decimals and need their own comparison.
std::string value_of(int frame_number, std::size_t pixel) { return std::to_string(FakeModel::frame_value(frame_number, pixel)); }

// Each row holds the frame its sequence number names (frame n has sequence n + 1).
void expect_values_of_their_frames(const CsvGrab& grab) {
  for (const auto& row : grab.rows) {
    // Guards the fixed indices below. In a helper, ASSERT leaves only the helper, so the calling
    // test carries on after a failure here.
    ASSERT_EQ(row.values.size(), PIXEL_COUNT);
    // std::stoi throws on an empty string, so this helper suits only grabs whose rows carry a
    // sequence. Sequence "3" means frame 2, whose pixel 514 holds 7 * 514 + 2 = 3600.
    const int frame = std::stoi(row.sequence) - 1;
    EXPECT_EQ(row.values[0], value_of(frame, 0));
    EXPECT_EQ(row.values[514], value_of(frame, 514));
  }
}

TEST_F(Cli, GrabWritesOneCsvRowPerFrameWithItsMetadataAndTheHeader) {
  const auto path = temp_file("grab.csv");
  // One shutter open and one closed, so that swapped shutter columns would show.
  fake.model().shutter_open[1] = 1;
  const auto result = run({"grab", "-n", "3", "--type", "moving-average", "-o", path});
  ASSERT_EQ(result.code, cli::EXIT_OK) << result.err;
  EXPECT_EQ(fake.model().data_type, 4);
  EXPECT_EQ(result.err, "");  // no progress bar when nobody watches

  auto grab = read_grab(path);
  // Compared by prefix because the status value can be followed by padding blanks.
  EXPECT_TRUE(grab.header["status"].starts_with("complete, 3 of 3 rows")) << grab.header["status"];
  EXPECT_EQ(grab.header["instrument"], "QZ7-1699");
  EXPECT_EQ(grab.header["firmware"], fake.model().version);
  EXPECT_EQ(grab.header["link"], fake.link());
  // The time differs on every run, so only the length of the format is checked: 27 characters,
  // with microseconds and a final Z.
  EXPECT_EQ(grab.header["started"].size(), std::string("2024-05-17T09:41:02.000123Z").size());
  EXPECT_EQ(grab.header["data_type"], "moving-average");
  EXPECT_EQ(grab.header["selection"], "distinct frames, each one no earlier row holds");
  EXPECT_FALSE(grab.header.contains("block_length")) << "a moving average has no block";
  EXPECT_EQ(grab.header["integration_time_ms"], "20");
  EXPECT_EQ(grab.header["temperature_c"], "23.5");
  EXPECT_EQ(grab.header["shutters"], "1 open, 2 closed");
  EXPECT_EQ(grab.header["dark"], "no");
  EXPECT_TRUE(grab.columns.starts_with("timestamp,row,sequence,data_type,block_fill,block_length,integration_time_ms,"
                                       "shutter_1,shutter_2,p0,"));
  ASSERT_EQ(grab.rows.size(), 3u);
  for (const auto& row : grab.rows) {
    EXPECT_EQ(row.timestamp.size(), std::string("2024-05-17T09:41:02.000123Z").size());
    EXPECT_EQ(row.row, "frame");
    EXPECT_EQ(row.data_type, "moving-average");
    EXPECT_EQ(row.integration_time_ms, "20");
    EXPECT_EQ(row.shutter_1, "open");
    EXPECT_EQ(row.shutter_2, "closed");
  }
  expect_values_of_their_frames(grab);
}

// The instrument holds each frame for three requests: the rows are still one
// frame each, in order, none left out; --allow-repeats keeps the repeats.
TEST_F(Cli, GrabRowsAreDistinctFramesUnlessRepeatsAreAllowed) {
  fake.model().repeat_each = 3;
  const auto path = temp_file("distinct.csv");
  ASSERT_EQ(run({"grab", "-n", "4", "-o", path}).code, cli::EXIT_OK);
  auto grab = read_grab(path);
  ASSERT_EQ(grab.rows.size(), 4u);
  for (std::size_t i = 1; i < grab.rows.size(); ++i) {
    // A step of exactly 1 rules out both a repeat (0) and a skipped frame (2 or more).
    EXPECT_EQ(std::stoi(grab.rows[i].sequence), std::stoi(grab.rows[i - 1].sequence) + 1) << "row " << i;
  }
  expect_values_of_their_frames(grab);

  ASSERT_EQ(run({"grab", "-n", "4", "--allow-repeats", "-o", path}).code, cli::EXIT_OK);
  grab = read_grab(path);
  EXPECT_EQ(grab.header["selection"], "as the instrument held them at each request, repeats allowed");
  std::set<std::string> sequences;
  for (const auto& row : grab.rows) sequences.insert(row.sequence);
  // With each frame held for three requests, four in a row give patterns such as 5, 5, 5, 6 or 5,
  // 5, 6, 6, so four different sequence numbers cannot occur.
  EXPECT_LT(sequences.size(), 4u) << "with repeats allowed, four requests in a row meet some frame twice";
  expect_values_of_their_frames(grab);
}

// A firmware that predates the frame-state request: the tool says what that
// costs and takes frames as they come.
TEST_F(Cli, GrabAgainstAnOldFirmwareSaysRepeatsCannotBeToldApart) {
  fake.model().has_extension = false;
  fake.model().repeat_each = 2;
  const auto path = temp_file("old.csv");
  const auto result = run({"grab", "-n", "3", "-o", path});
  ASSERT_EQ(result.code, cli::EXIT_OK) << result.err;
  EXPECT_NE(result.err.find("repeats cannot be told apart"), std::string::npos) << result.err;
  auto grab = read_grab(path);
  EXPECT_NE(grab.header["firmware"].find("no reply"), std::string::npos);
  EXPECT_NE(grab.header["selection"].find("may repeat"), std::string::npos);
  EXPECT_EQ(grab.header["shutters"], "unknown");
  ASSERT_EQ(grab.rows.size(), 3u);
  // The older frame reply carries no sequence number, so the column is left empty rather than
  // filled with an invented one. That also rules out expect_values_of_their_frames here.
  EXPECT_EQ(grab.rows[0].sequence, "");
  EXPECT_EQ(grab.rows[0].data_type, "raw");
  // Each frame is held for two requests, so the first two rows match as long as the grab's own
  // first request is the first to meet that frame.
  EXPECT_EQ(grab.rows[0].values, grab.rows[1].values) << "the same frame twice, as before";
  // Looks through everything the fake received: the tool has to learn what the firmware lacks
  // without trying the frame-with-state command itself.
  for (const auto& request : fake.requests()) EXPECT_NE(request.command, CMD_REQUEST_FRAME_WITH_STATE);
}

// --dark: both shutters closed before the dark frames, shutter 1 opened again
// after them, each row its frame minus their mean, the mean in the row marked dark.
TEST_F(Cli, GrabDarkSubtractsTheMeanOfFramesTakenWithTheShuttersClosed) {
  // Shutter 1 starts open and shutter 2 closed, so restoring the earlier state differs from simply
  // opening both.
  fake.model().shutter_open[1] = 1;
  const auto path = temp_file("dark.csv");
  const auto result = run({"grab", "-n", "2", "--dark", "3", "-o", path});
  ASSERT_EQ(result.code, cli::EXIT_OK) << result.err;
  EXPECT_EQ(fake.model().shutter_open[1], 1) << "restored";
  EXPECT_EQ(fake.model().shutter_open[2], 0);

  // Rebuilds the shutter commands in the order they arrived, since the final state alone could not
  // show that both were closed in between. Shutter 2 is told to close although it is closed
  // already, but only shutter 1 is opened again.
  std::vector<std::string> moves;
  for (const auto& r : fake.requests()) {
    if (r.command == CMD_SHUTTER_OPEN || r.command == CMD_SHUTTER_CLOSE) {
      moves.push_back(std::string(r.command == CMD_SHUTTER_OPEN ? "open " : "close ") + std::to_string(r.payload[0]));
    }
  }
  EXPECT_EQ(moves, (std::vector<std::string>{"close 1", "close 2", "open 1"}));

  auto grab = read_grab(path);
  EXPECT_TRUE(grab.header["dark"].starts_with("yes")) << grab.header["dark"];
  // One dark row, written first, and the two frames asked for.
  ASSERT_EQ(grab.rows.size(), 3u);
  const auto& dark = grab.rows[0];
  EXPECT_EQ(dark.row, "dark");
  EXPECT_EQ(dark.shutter_1, "closed");
  // The fake's frame n holds 7 * pixel + n: the dark mean at pixel 0 is the mean of
  // its three frame numbers, which end at the dark row's own sequence - 1.
  const int last_dark = std::stoi(dark.sequence) - 1;
  // Three consecutive frames average to the middle one. If the dark frames are 3, 4 and 5, the row
  // has sequence 6, last_dark is 5 and pixel 0 reads "4.00".
  EXPECT_EQ(dark.values[0], fmt::format("{:.2f}", last_dark - 1.0));
  for (std::size_t i = 1; i < grab.rows.size(); ++i) {
    const auto& row = grab.rows[i];
    EXPECT_EQ(row.row, "frame");
    EXPECT_EQ(row.shutter_1, "open");
    EXPECT_GT(std::stoi(row.sequence), std::stoi(dark.sequence));
    // The 7 * 3 of pixel 3 is in both the frame and the mean and cancels out, leaving the
    // difference of the frame numbers: frame 8 against dark frames 3 to 5 gives 8 - 4, written
    // "4.00".
    EXPECT_EQ(row.values[3], fmt::format("{:.2f}", (std::stoi(row.sequence) - 1) - (last_dark - 1.0)));
  }
}

// Another client changes a setting after the fifth frame: the grab keeps the
// rows taken under the settings it promised (four, unless a request was asked
// again on a loaded machine), says at which row and what changed, and exits
// with its own code.
TEST_F(Cli, GrabStopsWhenAnotherClientChangesASettingUnderIt) {
  struct Case {
    std::vector<std::string> type;
    std::function<void(FakeModel&)> change;
    std::string reason;
  };
  const Case cases[] = {
      {{"--type", "raw"}, [](FakeModel& m) { m.data_type = 1; }, "data type changed to average"},
      {{"--type", "raw"}, [](FakeModel& m) { m.time_ms = 50; }, "integration time changed to 50 ms"},
      {{"--type", "raw"}, [](FakeModel& m) { m.shutter_open[1] = 0; }, "shutter 1 closed"},
      {{"--type", "average", "--block", "4"}, [](FakeModel& m) { m.block_length = 8; }, "block length changed to 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    // A fresh model for each case; otherwise the previous case's change would still be in force
    // when the next grab starts.
    fake.model() = FakeModel{};
    fake.model().shutter_open[1] = 1;
    int frames = 0;
    fake.set_responder([&](const Request& request) {
      // The change is made before the sixth frame request is answered, so that reply is the first
      // to carry the new setting. The command is tested first, so other requests do not advance
      // the count, and frames starts from 0 again for each case.
      if (request.command == CMD_REQUEST_FRAME_WITH_STATE && ++frames == 6) c.change(fake.model());
      return fake.model().respond(request);
    });
    const auto path = temp_file("changed.csv");
    std::vector<std::string> args{"grab", "-n", "10", "-o", path};
    args.insert(args.end(), c.type.begin(), c.type.end());
    const auto result = run(args);
    EXPECT_EQ(result.code, cli::EXIT_SETTINGS_CHANGED) << result.err;
    auto grab = read_grab(path);
    const auto rows = grab.rows.size();
    EXPECT_TRUE(rows == 4 || rows == 3) << rows;
    // The message names the first row that could not be written, one past those kept: with 4 rows
    // in the file it says "at row 5".
    const auto reason = fmt::format("{} by another client at row {}", c.reason, rows + 1);
    EXPECT_NE(result.err.find(reason), std::string::npos) << result.err;
    // Strips the blanks that pad the status value before an exact comparison. If the value were
    // all blanks, npos + 1 wraps to 0 and the result is an empty string.
    EXPECT_EQ(grab.header["status"].substr(0, grab.header["status"].find_last_not_of(' ') + 1),
              fmt::format("cut short, {} of 10 rows: {}", rows, reason));
  }
}

TEST_F(Cli, GrabDarkIsRefusedWhenTheShuttersCannotBeRestored) {
  // Without the extension the shutter positions are unknown to the tool, so it would not know
  // which one to open again after the dark frames.
  fake.model().has_extension = false;
  fake.model().shutter_open[1] = 1;
  const auto result = run({"grab", "-n", "2", "--dark", "3", "-o", temp_file("refused.csv")});
  EXPECT_EQ(result.code, cli::EXIT_NOT_AVAILABLE);
  EXPECT_NE(result.err.find("--dark needs"), std::string::npos) << result.err;
  // The refusal has to come before any movement: an exit code alone would not show a shutter left
  // closed.
  for (const auto& r : fake.requests()) {
    EXPECT_NE(r.command, CMD_SHUTTER_CLOSE) << "nothing moved";
  }
}

TEST_F(Cli, GrabToJsonAndWithAProgressBarOnATerminal) {
  const auto path = temp_file("grab.json");
  // No option names the format, so the .json ending of the path selects it. The terminal flag is
  // passed in rather than detected, which lets the bar be checked in a string stream.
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
  const auto size = testing::png_size(path);
  // Stops here when no size could be read from the file, as the lines below dereference the
  // result.
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 320u);
  EXPECT_EQ(size->height, 200u);
}

TEST_F(Cli, ExitCodesTellWhatWentWrong) {
  // Both this and the later check without a link expect INSTRUMENT_LINK to be unset where the
  // tests run, since the tool takes its link from there when --link is not given.
  EXPECT_EQ(run_cli({"identity"}).code, cli::EXIT_USAGE);  // no link
  EXPECT_EQ(run({"set-time", "0"}).code, cli::EXIT_USAGE);
  EXPECT_EQ(run({"grab", "--type", "bright"}).code, cli::EXIT_USAGE);
  EXPECT_EQ(run_cli({"--link", "/dev/no-such-port", "identity"}).code, cli::EXIT_LINK);
  EXPECT_EQ(run({"grab", "-o", "/no-such-dir/frames.csv"}).code, cli::EXIT_OUTPUT);

  // NaN is how the model says it has no temperature. Stdout must stay empty, so a script never
  // takes "nan" for a reading.
  fake.model().temperature_c = std::numeric_limits<float>::quiet_NaN();
  const auto no_reading = run({"temperature"});
  EXPECT_EQ(no_reading.code, cli::EXIT_NOT_AVAILABLE);
  EXPECT_EQ(no_reading.out, "");

  // grab without --type works with the type the instrument already has, so this setting reaches
  // it.
  fake.model().data_type = 7;  // a code for which the instrument sends nothing
  EXPECT_EQ(run({"grab"}).code, cli::EXIT_NOT_AVAILABLE);

  fake.model().adjustment_requests = -1;
  EXPECT_EQ(run({"auto-exposure", "--max-wait", "0.3"}).code, cli::EXIT_NOT_AVAILABLE);

  // From here on the fake's replies are replaced, first by silence and then by damage, so the
  // cases that need normal answers have to come before this point.
  fake.set_responder([](const Request&) { return Reply{}; });
  const auto silent = run({"--retries", "1", "get-time"});
  EXPECT_EQ(silent.code, cli::EXIT_NO_REPLY);
  // One retry makes two attempts of 500 ms each. The message names the request sent to the
  // instrument, get-integration-time, not the subcommand get-time.
  EXPECT_EQ(silent.err, "instrumentctl: no reply to get-integration-time after 2 attempts (500 ms each)\n");

  fake.set_responder([&](const Request& request) {
    auto reply = fake.model().respond(request);
    // Flipping every bit of the last byte guarantees that it differs from the original. back()
    // needs a reply with at least one byte, which identity gets from the model.
    reply.bytes.back() ^= 0xFF;
    return reply;
  });
  const auto damaged = run({"-v", "identity"});
  EXPECT_EQ(damaged.code, cli::EXIT_BAD_REPLY);
  // One entry for each attempt: without --retries the tool makes three.
  EXPECT_NE(damaged.err.find("get-identity: damaged reply, damaged reply, damaged reply"), std::string::npos);
}

// An adjustment that ends outside the window is no success: auto-exposure
// judges a fresh raw frame's peak against it, with a code for each way of
// missing it.
TEST_F(Cli, AutoExposureJudgesAFreshFrameAgainstTheWindow) {
  struct Case {
    std::uint16_t peak;
    std::uint32_t ends_at_ms;
    int code;
    std::string verdict;
  };
  // Both ends of the window count as inside: 56032 and 58981 succeed, while 56031 and 58982, one
  // step beyond, get different exit codes.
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
    // Set again for each case because every run leaves the instrument on raw, as the last check of
    // the loop confirms.
    fake.model().data_type = 1;  // the peak is judged on a raw frame all the same
    const auto result = run({"auto-exposure", "--max-wait", "5"});
    EXPECT_EQ(result.code, c.code) << result.err;
    // The time reached goes to stdout even when the verdict is a failure; the verdict itself goes
    // to stderr, so a script has to look at the exit code as well.
    EXPECT_EQ(result.out, std::to_string(c.ends_at_ms) + "\n");
    EXPECT_NE(result.err.find(c.verdict), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("the data type is now raw (it was average)"), std::string::npos) << result.err;
    EXPECT_EQ(fake.model().data_type, 0);
  }
}

// What a device sends cannot drive the user's terminal: an identity is
// printed as printable characters, escapes and all shown as text.
TEST_F(Cli, IdentityShowsOnlyPrintableCharacters) {
  fake.model().identity = "\x1b[2JQZ\x07\\";  // eight bytes, as an identity has
  const auto result = run({"identity"});
  EXPECT_EQ(result.code, cli::EXIT_OK) << result.err;
  // The escape and bell bytes come out as \x1B and \x07 in plain characters. The backslash is
  // doubled, so a real one in an identity cannot be mistaken for the start of such an escape.
  EXPECT_EQ(result.out, "\\x1B[2JQZ\\x07\\\\\n");
}

TEST_F(Cli, MessagesNameTheValueAndTheRule) {
  // Each message is matched as a substring, so the lists of subcommands and data types can grow at
  // the end without breaking these cases.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"set-time", "abc"}, "'abc' is not a whole number of milliseconds from 1 to 4294967"},
      {{"set-time", "0"}, "0 is outside the range: it must be a whole number of milliseconds from 1 to 4294967"},
      {{"frobnicate"}, "unknown subcommand 'frobnicate'; the subcommands are identity, get-time, set-time"},
      {{"grab", "--type", "bright"}, "unknown data type 'bright' (raw, average, raw-smoothed"},
      {{"shutter", "ajar", "1"}, "'ajar' is not one of: open, close"},
      {{"auto-exposure", "--max-wait", "soon"}, "'soon' is not a number of seconds from 0.1 to 3600"},
      {{"plot", "-o", "frame.jpg"}, "plot writes PNG images only, and 'frame.jpg' asks for jpg: name it frame.png"},
  };
  for (const auto& [args, message] : cases) {
    const auto result = run(args);
    EXPECT_EQ(result.code, cli::EXIT_USAGE);
    EXPECT_NE(result.err.find(message), std::string::npos) << result.err;
  }
  // Where the link is missing or written without its tcp://, the message says how to give it.
  const auto no_link = run_cli({"identity"});
  EXPECT_EQ(no_link.code, cli::EXIT_USAGE);
  EXPECT_NE(no_link.err.find("or set INSTRUMENT_LINK in the environment"), std::string::npos) << no_link.err;
  const auto no_scheme = run_cli({"--link", "127.0.0.1:5025", "identity"});
  // Without its scheme the text is taken for a device path, so this fails on opening the link and
  // not as a usage error.
  EXPECT_EQ(no_scheme.code, cli::EXIT_LINK);
  EXPECT_NE(no_scheme.err.find("No such file or directory; for the instrument's TCP link write tcp://127.0.0.1:5025"),
            std::string::npos)
      << no_scheme.err;
  // A port that another program holds.
  const int holder = ::open(fake.link().c_str(), O_RDWR | O_NOCTTY);
  // A flock lock belongs to the open file description, so the tool's own open of the port
  // conflicts with it even within this one process. LOCK_NB fails at once instead of hanging, and
  // a failed open ends the test here too, because flock rejects a descriptor of -1.
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  // Must run while holder is still open, since closing it releases the lock.
  const auto busy = run({"identity"});
  ::close(holder);
  EXPECT_EQ(busy.code, cli::EXIT_LINK);
  EXPECT_EQ(busy.err, "instrumentctl: " + fake.link() + " is in use by another program (it holds the port's lock)\n");
}

TEST(CliHelp, VersionNamesTheProjectVersionAndTheBuild) {
  const auto version = run_cli({"--version"});  // needs no link
  EXPECT_EQ(version.code, cli::EXIT_OK);
  // The two macros have to expand to string literals, as the compiler joins them with their
  // neighbours. Matching only the start leaves room for more text after the build.
  EXPECT_TRUE(version.out.starts_with("instrumentctl " PROJECT_VERSION_TEXT " (build " PROJECT_BUILD_TEXT ")"))
      << version.out;
}

TEST(CliHelp, TeachesTheSubcommandsAndTheExitCodes) {
  const auto help = run_cli({"--help"});
  EXPECT_EQ(help.code, cli::EXIT_OK);
  // Checks for key words only, so the help can be reworded or laid out anew without touching this
  // test.
  for (const char* word : {"identity", "set-time", "auto-exposure", "grab", "plot", "INSTRUMENT_LINK", "Exit codes"}) {
    EXPECT_NE(help.out.find(word), std::string::npos) << word;
  }
}

// The program itself, its link taken from the environment.
TEST(CliProgram, RunsWithTheLinkFromTheEnvironment) {
  FakeInstrument fake(FakeInstrument::Transport::Tcp);
  // Starts the real executable as its own process, which covers what run_cli bypasses: main and
  // the environment. With no --link among the arguments, the variable is the only source of the
  // link.
  const auto result = testing::run_program({INSTRUMENTCTL_PATH, "identity"}, {"INSTRUMENT_LINK=" + fake.link()});
  // A literal 0 rather than the tool's constant, since this is the number a shell sees.
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "QZ7-1699\n");
}

}  // namespace
}  // namespace instrument
