#include "instrumentctl.h"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ostream.h>

#include "frame_output.h"
#include "frame_plot.h"
#include "instrument_client.h"
#include "view_server.h"

namespace instrument::cli {
namespace {

using std::chrono::milliseconds;

constexpr std::string_view LINK_ENVIRONMENT = "INSTRUMENT_LINK";
// A conversion of the thermometer takes up to 750 ms.
constexpr milliseconds CONVERSION_WAIT{800};
// How often auto-exposure asks for a frame while the instrument adjusts.
constexpr milliseconds EXPOSURE_POLL{250};

constexpr std::string_view DESCRIPTION =
    "Talks to the line-sensor instrument over its serial port or a TCP link: reads its identity and temperature, "
    "sets the integration time, runs the automatic exposure, opens and closes the shutters, chooses the data type, "
    "and saves frames as CSV, JSON or a PNG plot.";

constexpr std::string_view FOOTER = R"(Link: a serial device (921600 baud 8N1 raw), e.g. /dev/ttyUSB0 or the virtual
instrument's /dev/pts/N, or tcp://host:port. Give it with --link or in the environment as INSTRUMENT_LINK.

Data types: raw, average (block average over --block frames), raw-smoothed, average-smoothed, moving-average
(last ten frames); or their codes 0 to 4.

Examples:
  export INSTRUMENT_LINK=/dev/pts/3
  instrumentctl identity
  instrumentctl set-time 20
  instrumentctl auto-exposure
  instrumentctl grab -n 100 --type average --block 4 -o frames.csv
  instrumentctl plot -n 10 -o frame.png

Values go to standard output, messages to standard error. Exit codes:
  0 done, 1 other failure, 2 bad command line, 3 link cannot be opened or used, 4 no reply,
  5 damaged or wrong replies, 6 no result (no temperature reading, adjustment not ended), 7 output file failed.)";

struct GlobalOptions {
  std::string link;
  int timeout_ms = 300;
  int retries = 2;
  bool verbose = false;
};

struct DataTypeOptions {
  std::string type;  // empty: keep the instrument's
  int block = 1;
};

int exit_code_for(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidArgument: return EXIT_USAGE;
    case ErrorKind::LinkFailure: return EXIT_LINK;
    case ErrorKind::NoReply: return EXIT_NO_REPLY;
    case ErrorKind::CorruptReply:
    case ErrorKind::UnexpectedReply: return EXIT_BAD_REPLY;
    case ErrorKind::NoResult: return EXIT_NOT_AVAILABLE;
    case ErrorKind::OutputFailure: return EXIT_OUTPUT;
  }
  return EXIT_FAILED;
}

// Prints a progress bar on a terminal; nothing otherwise.
class Progress {
 public:
  Progress(Console& console, std::string_view what, std::size_t total)
      : console_(console), what_(what), total_(total) {}
  void advance(std::size_t done) {
    if (!console_.err_is_terminal) return;
    constexpr std::size_t WIDTH = 30;
    const std::size_t filled = total_ == 0 ? WIDTH : done * WIDTH / total_;
    fmt::print(console_.err, "\r{} [{}{}] {}/{}", what_, std::string(filled, '#'), std::string(WIDTH - filled, '.'),
               done, total_);
    console_.err.flush();
  }
  ~Progress() {
    if (console_.err_is_terminal) fmt::print(console_.err, "\n");
  }

 private:
  Console& console_;
  std::string_view what_;
  std::size_t total_;
};

class Session {
 public:
  Session(Console console, const GlobalOptions& options) : console_(console), options_(options) {}

  int fail(const Error& error) {
    fmt::print(console_.err, "instrumentctl: {}\n", error.message);
    return exit_code_for(error.kind);
  }

  // Opens the link; a failure has been reported when this returns false.
  bool connect(int& exit_code) {
    auto client = Client::open(options_.link, RetryPolicy{milliseconds(options_.timeout_ms), options_.retries});
    if (!client) {
      exit_code = fail(client.error());
      return false;
    }
    client_.emplace(std::move(client).value());
    return true;
  }

  Client& client() { return *client_; }
  Console& console() { return console_; }

  // Under --verbose, each call's attempts go to the error stream.
  template <typename T>
  Result<T> note(Result<T> result) {
    if (options_.verbose) {
      const auto& call = client_->last_call();
      std::vector<std::string_view> outcomes;
      for (auto outcome : call.attempts) outcomes.push_back(attempt_outcome_name(outcome));
      fmt::print(console_.err, "{}: {}\n", command_name(call.command), fmt::join(outcomes, ", "));
    }
    return result;
  }

  // Applies --type/--block when given; returns the data type in effect.
  Result<DataType> apply_data_type(const DataTypeOptions& options) {
    if (options.type.empty()) {
      auto current = note(client_->data_type());
      if (current && static_cast<std::uint8_t>(current.value()) >= DATA_TYPE_COUNT) {
        // Asking would only meet silence.
        return Error{ErrorKind::NoResult,
                     fmt::format("the instrument's data type is {}, for which it sends no frames; choose one with --type",
                                 static_cast<unsigned>(current.value()))};
      }
      return current;
    }
    const auto type = parse_data_type(options.type);
    if (!type) return Error{ErrorKind::InvalidArgument, fmt::format("unknown data type '{}'", options.type)};
    if (auto set = note(client_->set_data_type(*type, static_cast<std::uint8_t>(options.block))); !set) {
      return set.error();
    }
    return *type;
  }

  Result<std::vector<Frame>> grab_frames(std::size_t count, const std::function<void(const Frame&)>& each) {
    std::vector<Frame> frames;
    Progress progress(console_, "frames", count);
    progress.advance(0);
    for (std::size_t i = 0; i < count; ++i) {
      auto frame = note(client_->request_frame());
      if (!frame) return frame.error();
      if (each) each(frame.value());
      frames.push_back(frame.value());
      progress.advance(i + 1);
    }
    return frames;
  }

 private:
  Console console_;
  const GlobalOptions& options_;
  std::optional<Client> client_;
};

const CLI::Validator DATA_TYPE_CHECK(
    [](std::string& text) { return parse_data_type(text) ? std::string() : fmt::format("unknown data type '{}'", text); },
    "TYPE");

void add_data_type_options(CLI::App& command, DataTypeOptions& options) {
  auto* type = command.add_option("-t,--type", options.type, "data type to select first (default: keep the instrument's)")
                   ->check(DATA_TYPE_CHECK);
  command.add_option("-b,--block", options.block, "block length of the average, with --type")
      ->check(CLI::Range(1, 255))
      ->default_val(1)
      ->needs(type);
}

std::string lower_extension(const std::string& path) {
  auto extension = std::filesystem::path(path).extension().string();
  for (auto& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension;
}

int grab(Session& session, const DataTypeOptions& type_options, std::size_t count, const std::string& output,
         std::string format) {
  if (format.empty()) format = lower_extension(output) == ".json" ? "json" : "csv";
  std::ofstream file;
  if (!output.empty() && output != "-") {
    file.open(output, std::ios::binary | std::ios::trunc);
    if (!file) return session.fail(Error{ErrorKind::OutputFailure, fmt::format("cannot write {}", output)});
  }
  std::ostream& out = file.is_open() ? static_cast<std::ostream&>(file) : session.console().out;

  auto type = session.apply_data_type(type_options);
  if (!type) return session.fail(type.error());

  std::optional<CsvFrameWriter> csv;
  std::optional<JsonFrameWriter> json;
  if (format == "json") {
    json.emplace(out, type.value());
  } else {
    csv.emplace(out);
  }
  auto frames = session.grab_frames(count, [&](const Frame& frame) {
    if (json) json->write(frame);
    if (csv) csv->write(frame);
  });
  if (json) json->finish();
  out.flush();
  if (!frames) return session.fail(frames.error());
  if (!out) return session.fail(Error{ErrorKind::OutputFailure, fmt::format("writing {} failed", output)});
  return EXIT_OK;
}

int plot(Session& session, const DataTypeOptions& type_options, std::size_t count, const std::string& output,
         PlotOptions options) {
  auto type = session.apply_data_type(type_options);
  if (!type) return session.fail(type.error());
  auto frames = session.grab_frames(count, {});
  if (!frames) return session.fail(frames.error());
  if (options.title.empty()) {
    options.title = count == 1 ? fmt::format("{} frame", data_type_name(type.value()))
                               : fmt::format("mean of {} {} frames", count, data_type_name(type.value()));
  }
  const auto mean = mean_values(frames.value());
  if (auto drawn = plot_frame_png(mean, output, options); !drawn) return session.fail(drawn.error());
  return EXIT_OK;
}

int temperature(Session& session, bool fresh) {
  auto reading = session.note(session.client().temperature_c());
  if (reading && fresh) {
    // The first reading started a conversion; the second one returns it.
    std::this_thread::sleep_for(CONVERSION_WAIT);
    reading = session.note(session.client().temperature_c());
  }
  if (!reading) return session.fail(reading.error());
  if (std::isnan(reading.value())) {
    fmt::print(session.console().err, "instrumentctl: the thermometer gave no valid reading (missing or damaged data)\n");
    return EXIT_NOT_AVAILABLE;
  }
  fmt::print(session.console().out, "{}\n", reading.value());
  return EXIT_OK;
}

}  // namespace

int run(int argc, const char* const* argv, Console console) {
  CLI::App app{std::string(DESCRIPTION), "instrumentctl"};
  app.footer(std::string(FOOTER));
  app.require_subcommand(1);
  app.get_formatter()->column_width(34);

  GlobalOptions global;
  // A later --link, --timeout or --retries overrides an earlier one (say, in an alias).
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_option("-l,--link", global.link, "serial device or tcp://host:port of the instrument")
      ->envname(std::string(LINK_ENVIRONMENT))
      ->required();
  app.add_option("--timeout", global.timeout_ms, "milliseconds to wait for each reply")
      ->check(CLI::Range(1, 600'000))
      ->default_val(300);
  app.add_option("--retries", global.retries, "times a request is repeated after silence or a damaged reply")
      ->check(CLI::Range(0, 100))
      ->default_val(2);
  app.add_flag("-v,--verbose", global.verbose, "report every attempt of every request on standard error");

  auto* identity = app.add_subcommand("identity", "print the instrument's identity (model and serial number)");
  identity->footer("Prints e.g. QZ7-1699.");
  auto* get_time = app.add_subcommand("get-time", "print the integration time in milliseconds");
  get_time->footer("Prints e.g. 20.");

  auto* set_time = app.add_subcommand("set-time", "set the integration time in milliseconds");
  set_time->footer("Example: instrumentctl set-time 20");
  std::uint32_t time_ms = 0;
  set_time->add_option("milliseconds", time_ms, "1 to 4294967; the automatic exposure works from 11 to 99")
      ->required()
      ->check(CLI::Range(std::uint32_t{1}, MAX_INTEGRATION_TIME_MS));

  auto* auto_exposure =
      app.add_subcommand("auto-exposure", "run the automatic exposure adjustment, wait for its end, print the time");
  auto_exposure->footer("The instrument adjusts the integration time frame by frame until the brightest pixel is just below\nfull scale (each step takes about a second); meanwhile it serves no frames. Prints the time reached.\nExample: instrumentctl auto-exposure --max-wait 30");
  double max_wait_s = 60;
  auto_exposure->add_option("--max-wait", max_wait_s, "seconds to wait for the adjustment to end")
      ->check(CLI::Range(0.1, 3600.0))
      ->default_val(60);

  auto* temperature_command = app.add_subcommand("temperature", "print the thermometer's temperature in degrees C");
  temperature_command->footer("Prints e.g. 23.5. Exit code 6 when the thermometer has no valid reading.");
  bool fresh = false;
  temperature_command->add_flag("--fresh", fresh,
                                "read twice, 0.8 s apart, so the value is converted now (a single reading returns "
                                "the previous conversion)");

  auto* shutter = app.add_subcommand("shutter", "open or close a shutter (1 lets the light onto the sensor)");
  shutter->footer("Example: instrumentctl shutter open 1");
  std::string shutter_action;
  int shutter_number = 1;
  shutter->add_option("action", shutter_action, "open or close")->required()->check(CLI::IsMember({"open", "close"}));
  shutter->add_option("shutter", shutter_number, "1 or 2")->required()->check(CLI::Range(1, 2));

  auto* get_type = app.add_subcommand("get-data-type", "print the data type that a frame request returns");
  get_type->footer("Prints the name, e.g. average.");
  auto* set_type = app.add_subcommand("set-data-type", "choose the data type and the block length of the average");
  set_type->footer("Example: instrumentctl set-data-type average --block 8");
  std::string type_name;
  int block = 1;
  set_type->add_option("type", type_name, "raw, average, raw-smoothed, average-smoothed, moving-average or 0..4")
      ->required()
      ->check(DATA_TYPE_CHECK);
  set_type->add_option("-b,--block", block, "block length of the average in frames")
      ->check(CLI::Range(1, 255))
      ->default_val(1);

  auto* frame_command = app.add_subcommand("frame", "print one frame as CSV lines 'pixel,counts'");
  frame_command->footer("Example: instrumentctl frame --type raw > frame.csv");
  DataTypeOptions frame_type;
  add_data_type_options(*frame_command, frame_type);

  auto* grab_command = app.add_subcommand("grab", "save N frames as CSV (timestamp and 515 values a row) or JSON");
  grab_command->footer("The data type and block length are set first when --type is given. Without -o the frames go to\nstandard output; a progress bar shows on a terminal.\nExample: instrumentctl grab -n 100 --type average --block 4 -o frames.csv");
  DataTypeOptions grab_type;
  std::size_t grab_count = 1;
  std::string grab_output;
  std::string grab_format;
  add_data_type_options(*grab_command, grab_type);
  grab_command->add_option("-n,--count", grab_count, "number of frames")->check(CLI::Range(1, 1'000'000))->default_val(1);
  grab_command->add_option("-o,--output", grab_output, "file to write (default: standard output)");
  grab_command->add_option("-f,--format", grab_format, "csv or json (default: from the file name, else csv)")
      ->check(CLI::IsMember({"csv", "json"}));

  auto* plot_command = app.add_subcommand("plot", "save a PNG of one frame, or of the mean of N frames");
  plot_command->footer("Example: instrumentctl plot -n 10 --type raw -o frame.png");
  DataTypeOptions plot_type;
  std::size_t plot_count = 1;
  std::string plot_output;
  PlotOptions plot_options;
  add_data_type_options(*plot_command, plot_type);
  plot_command->add_option("-n,--count", plot_count, "frames to average")->check(CLI::Range(1, 100'000))->default_val(1);
  plot_command->add_option("-o,--output", plot_output, "PNG file to write")->required();
  plot_command->add_option("--width", plot_options.width, "image width in pixels")->check(CLI::Range(16, 16384))->default_val(1024);
  plot_command->add_option("--height", plot_options.height, "image height in pixels")->check(CLI::Range(16, 16384))->default_val(600);
  plot_command->add_option("--title", plot_options.title, "plot title (default: what is shown)");

  auto* view_command = app.add_subcommand("view", "serve a live view of the instrument to a browser on this machine");
  view_command->footer("Owns the instrument link and prints the page's URL; stop it with Ctrl-C. Any number of tabs may\nwatch; only this program talks to the instrument. Recordings are written to --record-dir.\nExample: instrumentctl view --port 8080");
  view::ViewOptions view_options;
  view_command->add_option("--port", view_options.port, "TCP port of the page (0: any free port)")
      ->check(CLI::Range(0, 65535))
      ->default_val(8080);
  view_command->add_option("--bind", view_options.bind_address,
                           "address to serve on; anything but a loopback address lets others control the instrument")
      ->default_val("127.0.0.1");
  view_command->add_option("--record-dir", view_options.record_dir, "directory for recordings")
      ->check(CLI::ExistingDirectory)
      ->default_val(".");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    const int code = app.exit(error, console.out, console.err);
    return code == 0 ? EXIT_OK : EXIT_USAGE;
  }

  if (view_command->parsed()) {
    view_options.link = global.link;
    view_options.policy = RetryPolicy{milliseconds(global.timeout_ms), global.retries};
    return view::run_view_until_signal(view_options, console.out, console.err);
  }

  Session session(console, global);
  int exit_code = EXIT_OK;
  if (!session.connect(exit_code)) return exit_code;
  Client& client = session.client();
  auto& out = console.out;

  if (identity->parsed()) {
    auto id = session.note(client.identity());
    if (!id) return session.fail(id.error());
    fmt::print(out, "{}\n", id.value());
  } else if (get_time->parsed()) {
    auto time = session.note(client.integration_time_ms());
    if (!time) return session.fail(time.error());
    fmt::print(out, "{}\n", time.value());
  } else if (set_time->parsed()) {
    if (auto set = session.note(client.set_integration_time_ms(time_ms)); !set) return session.fail(set.error());
  } else if (auto_exposure->parsed()) {
    if (console.err_is_terminal) fmt::print(console.err, "adjusting the exposure...\n");
    const auto wait = milliseconds(static_cast<long long>(max_wait_s * 1000));
    auto reached = session.note(client.auto_expose(wait, EXPOSURE_POLL));
    if (!reached) return session.fail(reached.error());
    fmt::print(out, "{}\n", reached.value());
  } else if (temperature_command->parsed()) {
    return temperature(session, fresh);
  } else if (shutter->parsed()) {
    const auto which = static_cast<Shutter>(shutter_number);
    auto done = session.note(shutter_action == "open" ? client.open_shutter(which) : client.close_shutter(which));
    if (!done) return session.fail(done.error());
  } else if (get_type->parsed()) {
    auto type = session.note(client.data_type());
    if (!type) return session.fail(type.error());
    const auto code = static_cast<unsigned>(type.value());
    if (code < DATA_TYPE_COUNT) {
      fmt::print(out, "{}\n", data_type_name(type.value()));
    } else {
      fmt::print(out, "unknown ({})\n", code);
    }
  } else if (set_type->parsed()) {
    auto set = session.note(client.set_data_type(*parse_data_type(type_name), static_cast<std::uint8_t>(block)));
    if (!set) return session.fail(set.error());
  } else if (frame_command->parsed()) {
    if (auto type = session.apply_data_type(frame_type); !type) return session.fail(type.error());
    auto frame = session.note(client.request_frame());
    if (!frame) return session.fail(frame.error());
    for (std::size_t pixel = 0; pixel < PIXEL_COUNT; ++pixel) fmt::print(out, "{},{}\n", pixel, frame.value().values[pixel]);
  } else if (grab_command->parsed()) {
    return grab(session, grab_type, grab_count, grab_output, grab_format);
  } else if (plot_command->parsed()) {
    return plot(session, plot_type, plot_count, plot_output, plot_options);
  }
  out.flush();
  return EXIT_OK;
}

}  // namespace instrument::cli
