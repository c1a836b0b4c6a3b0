#include "instrumentctl.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ostream.h>

#include "acquisition.h"
#include "calibrate.h"
#include "exposure_command.h"
#include "frame_plot.h"
#include "grab_command.h"
#include "instrument_client.h"
#include "option_checks.h"
#include "plot_command.h"
#include "project_version.h"
#include "reading_commands.h"
#include "serve_command.h"
#include "session.h"
#include "view_server.h"

namespace instrument::cli {
namespace {

using std::chrono::milliseconds;

constexpr std::string_view kLinkEnvironment = "INSTRUMENT_LINK";

constexpr std::string_view kDescription =
    "Talks to the line-sensor instrument over its serial port or a TCP link: reads its identity and temperature, "
    "sets the integration time, runs the automatic exposure, opens and closes the shutters, chooses the data type, "
    "and saves frames as CSV, JSON or a PNG plot.";

constexpr std::string_view kFooter = R"(Link: a serial device (921600 baud 8N1 raw), e.g. /dev/ttyUSB0 or the virtual
instrument's /dev/pts/N, or tcp://host:port, or unix:PATH (the socket of instrumentctl serve). Give it with
--link or in the environment as INSTRUMENT_LINK.

Data types: raw, average (block average over --block frames), raw-smoothed, average-smoothed, moving-average
(last ten frames); or their codes 0 to 4.

Examples:
  export INSTRUMENT_LINK=/dev/pts/3
  instrumentctl identity
  instrumentctl set-time 20
  instrumentctl auto-exposure
  instrumentctl grab -n 100 --type average --block 4 -o frames.csv
  instrumentctl plot -n 10 -o frame.png

Never point --link at a terminal (such as another window's /dev/pts/N): the tool would send it bytes.

Values go to standard output, messages to standard error. Exit codes:
  0 done, 1 other failure, 2 bad command line, 3 link cannot be opened or used (or another client holds
  the virtual instrument), 4 no reply, 5 damaged or wrong replies, 6 no result (no temperature reading,
  adjustment not ended), 7 output file or standard output failed, 8 auto-exposure: too dark (peak below
  the window), 9 auto-exposure: saturated (peak above the window), 10 grab/plot: a setting changed under the
  run (another client, a restart; the file keeps the rows before, marked cut short), 11 calibrate: refused
  (too few lines matched, a poor fit or the wrong list; nothing written), 130/143/129 stopped by
  SIGINT/SIGTERM/SIGHUP.)";

// The subcommand that a failed parse stumbled on, when it is no subcommand.
std::optional<std::string> unknown_subcommand(const CLI::App& app) {
  if (!app.get_subcommands().empty()) return std::nullopt;
  for (const auto& word : app.remaining()) {
    if (!word.starts_with('-')) return word;
  }
  return std::nullopt;
}

std::string subcommand_names(CLI::App& app) {
  std::vector<std::string> names;
  for (const auto* command : app.get_subcommands({})) names.push_back(command->get_name());
  return fmt::format("{}", fmt::join(names, ", "));
}

}  // namespace

int run(int argc, const char* const* argv, Console console) {
  CLI::App app{std::string(kDescription), "instrumentctl"};
  app.footer(std::string(kFooter));
  app.require_subcommand(1);
  app.get_formatter()->column_width(34);

  GlobalOptions global;
  // A later --link, --timeout or --retries overrides an earlier one (say, in an alias).
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_option("-l,--link", global.link, "serial device, tcp://host:port or unix:PATH of the instrument")
      ->envname(std::string(kLinkEnvironment));
  app.add_option("--timeout", global.timeout_ms, "milliseconds to wait for each reply")
      ->check(whole_number(1, 600'000, "milliseconds"))
      ->default_val(300);
  app.add_option("--retries", global.retries, "times a request is repeated after silence or a damaged reply")
      ->check(whole_number(0, 100, ""))
      ->default_val(2);
  app.set_version_flag("--version", fmt::format("instrumentctl {} (build {})", PROJECT_VERSION_TEXT, PROJECT_BUILD_TEXT),
                       "print the version and the build (git description) and exit");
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
      ->check(whole_number(std::uint32_t{1}, MAX_INTEGRATION_TIME_MS, "milliseconds"));

  auto* auto_exposure =
      app.add_subcommand("auto-exposure", "run the automatic exposure adjustment, wait for its end, print the time");
  auto_exposure->footer(fmt::format(
      "The instrument adjusts the integration time frame by frame until the brightest pixel is just below\n"
      "full scale (each step takes about a second); meanwhile it serves no frames. Then the tool takes a\n"
      "fresh raw frame (selecting the data type raw) and judges its peak against the window {} to {}.\n"
      "Prints the time reached; the peak and the verdict go to standard error. Exit code 8: too dark (peak\n"
      "below the window, e.g. a closed shutter: the adjustment stops at {} ms), 9: saturated (peak above\n"
      "the window even at {} ms).\nExample: instrumentctl auto-exposure --max-wait 30",
      EXPOSURE_WINDOW_LOW, EXPOSURE_WINDOW_HIGH, MAX_ADJUSTABLE_TIME_MS, MIN_ADJUSTABLE_TIME_MS));
  double max_wait_s = 120;  // the adjustment's bound: 89 steps of 1 s plus a frame each
  auto_exposure->add_option("--max-wait", max_wait_s, "seconds to wait for the adjustment to end")
      ->check(seconds_between(0.1, 3600.0))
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
  shutter->add_option("action", shutter_action, "open or close")->required()->check(one_of({"open", "close"}));
  shutter->add_option("shutter", shutter_number, "1 or 2")->required()->check(whole_number(1, 2, ""));

  auto* get_type = app.add_subcommand("get-data-type", "print the data type that a frame request returns");
  get_type->footer("Prints the name, e.g. average.");
  auto* set_type = app.add_subcommand("set-data-type", "choose the data type and the block length of the average");
  set_type->footer("Example: instrumentctl set-data-type average --block 8");
  std::string type_name;
  int block = 1;
  set_type->add_option("type", type_name, "raw, average, raw-smoothed, average-smoothed, moving-average or 0..4")
      ->required()
      ->check(kDataTypeCheck);
  set_type->add_option("-b,--block", block, "block length of the average in frames")
      ->check(whole_number(1, 255, "frames"))
      ->default_val(1);

  auto* frame_command = app.add_subcommand("frame", "print one frame as CSV lines 'pixel,counts'");
  frame_command->footer("Example: instrumentctl frame --type raw > frame.csv");
  DataTypeOptions frame_type;
  add_data_type_options(*frame_command, frame_type);

  auto* grab_command = app.add_subcommand("grab", "save N distinct frames as CSV (metadata and 515 values a row) or JSON");
  grab_command->footer(
      "Each row is a frame no earlier row holds (by the instrument's sequence number): the tool waits for the\n"
      "next frame rather than repeat one; with an average type, rows are whole block averages, each block once.\n"
      "--allow-repeats takes whatever the instrument holds at each request. Against a firmware that cannot name\n"
      "its frames, rows are taken as they come and the tool says so.\n"
      "--dark N closes both shutters, takes N frames of the same kind, restores the shutters and writes each row\n"
      "minus their mean (and the mean itself, the row marked dark).\n"
      "The data type and block length are set first when --type is given. Without -o the frames go to\n"
      "standard output; a progress bar shows on a terminal. The file is written beside its name and renamed\n"
      "into place when whole: a failed grab leaves an existing file untouched. Stopped early (Ctrl-C, the\n"
      "instrument silent), the file keeps the rows so far and its status line says it was cut short.\n"
      "Example: instrumentctl grab -n 100 --type average --block 4 -o frames.csv");
  AcquireOptions grab_options;
  std::string grab_output;
  std::string grab_format;
  add_data_type_options(*grab_command, grab_options.type);
  grab_command->add_option("-n,--count", grab_options.count, "number of frames")
      ->check(whole_number(1, 1'000'000, "frames"))
      ->default_val(1);
  grab_command->add_flag("--allow-repeats", grab_options.allow_repeats,
                         "take whatever frame the instrument holds at each request, repeats included");
  grab_command->add_option("--dark", grab_options.dark_frames, "first take N dark frames and subtract their mean")
      ->check(whole_number(1, 100'000, "frames"));
  grab_command->add_option("-o,--output", grab_output, "file to write ('-' or none: standard output)");
  grab_command->add_option("-f,--format", grab_format, "csv or json (default: from the file name, else csv)")
      ->check(one_of({"csv", "json"}));
  AxisOptions grab_axis;
  add_axis_options(*grab_command, grab_axis, "write no calibrated axis, whatever the instrument's calibration");

  auto* plot_command = app.add_subcommand("plot", "save a PNG of one frame, or of the mean of N distinct frames");
  plot_command->footer("The legend gives the integration time, the temperature, when the last frame came and how many\n"
                       "frames the plot holds (with their sequence numbers).\n"
                       "Example: instrumentctl plot -n 10 --type raw -o frame.png");
  AcquireOptions plot_acquire;
  std::string plot_output;
  PlotOptions plot_options;
  add_data_type_options(*plot_command, plot_acquire.type);
  plot_command->add_option("-n,--count", plot_acquire.count, "frames to average")
      ->check(whole_number(1, 100'000, "frames"))
      ->default_val(1);
  plot_command->add_flag("--allow-repeats", plot_acquire.allow_repeats, "average the frames held at each request, repeats included");
  plot_command->add_option("-o,--output", plot_output, "PNG file to write ('-': standard output)")->required();
  plot_command->add_option("--width", plot_options.width, "image width in pixels")
      ->check(whole_number(16, 16384, "pixels"))
      ->default_val(1024);
  plot_command->add_option("--height", plot_options.height, "image height in pixels")
      ->check(whole_number(16, 16384, "pixels"))
      ->default_val(600);
  plot_command->add_option("--title", plot_options.title, "plot title (default: what is shown)");
  AxisOptions plot_axis;
  add_axis_options(*plot_command, plot_axis, "draw the pixel axis even where the instrument is calibrated");

  auto* calibrate_command =
      app.add_subcommand("calibrate", "find a reference lamp's lines, fit the pixel-to-wavelength axis, keep it");
  calibrate_command->footer(
      "Takes the mean of N frames of a reference lamp (shutter 1 open), finds its lines to a fraction of a\n"
      "pixel, matches them to the known lines in --lines (no calibration needed beforehand; --range helps),\n"
      "fits a polynomial by least squares and prints every line's residual and the RMS. A good fit is kept\n"
      "as this instrument's calibration (its identity and firmware version name the file in\n"
      "$XDG_CONFIG_HOME/instrumentctl/calibration, or ~/.config/...; --calibration FILE writes there instead);\n"
      "grab, plot and view then use it. Exit code 11, nothing written: too few lines matched, the fit is\n"
      "poor, or the list does not explain the lines found.\n"
      "Example: instrumentctl calibrate --lines tools/data/lines/hg-ar.txt -n 20 --type raw");
  AcquireOptions calibrate_acquire;
  calibrate_acquire.count = 10;
  CalibrateOptions calibrate_options;
  add_data_type_options(*calibrate_command, calibrate_acquire.type);
  calibrate_command->add_option("-n,--count", calibrate_acquire.count, "frames to average")
      ->check(whole_number(1, 100'000, "frames"))
      ->default_val(10);
  add_calibrate_options(*calibrate_command, calibrate_options);

  auto* status_command =
      app.add_subcommand("status", "print the instrument's health counters since start-up (failures and work done)");
  status_command->footer(
      "One 'name value' line a counter, each unsigned 32-bit and wrapping: uptime_ms, sensor_frames_received,\n"
      "sensor_frames_torn, sensor_rearms_refused, sensor_link_restarts, host_bytes_dropped,\n"
      "host_frames_failed_length, host_frames_failed_crc, host_bytes_given_up_quiet, thermometer_retries,\n"
      "thermometer_failures, exposure_steps, host_transmissions_aborted (docs/protocol.md, 0x66).\n"
      "A firmware that predates them gives no reply (exit 4).");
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
  AxisOptions view_axis;
  add_axis_options(*view_command, view_axis, "draw the pixel axis even where the instrument is calibrated");

  ServeCommand serve_command;
  add_serve_command(app, serve_command);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    if (const auto word = unknown_subcommand(app); word && error.get_exit_code() != 0) {
      fmt::print(console.err, "instrumentctl: unknown subcommand '{}'; the subcommands are {}\nRun with --help for more information.\n",
                 *word, subcommand_names(app));
      return EXIT_USAGE;
    }
    const int code = app.exit(error, console.out, console.err);
    return code == 0 ? EXIT_OK : EXIT_USAGE;
  }

  if (global.link.empty()) {
    fmt::print(console.err,
               "instrumentctl: no instrument link: give --link with a serial device (e.g. /dev/ttyUSB0), "
               "tcp://HOST:PORT (the virtual instrument's is tcp://127.0.0.1:5025 unless it printed another) or "
               "unix:PATH (the socket of instrumentctl serve), or set {} in the environment\n",
               kLinkEnvironment);
    return EXIT_USAGE;
  }
  if (view_command->parsed()) {
    view_options.link = global.link;
    view_options.policy = RetryPolicy{milliseconds(global.timeout_ms), global.retries};
    if (!view_axis.calibration_path.empty()) view_options.calibration = view_axis.calibration_path;
    view_options.pixel_axis = view_axis.pixels;
    return view::run_view_until_signal(view_options, console.out, console.err);
  }

  if (serve_command.app->parsed()) {
    auto served = serve::run_server_until_signal(serve_command.resolved(global.link), console.out, console.err);
    return served ? EXIT_OK : Session(console, global).fail(served.error());
  }

  Session session(console, global);
  int exit_code = EXIT_OK;
  if (!session.connect(exit_code)) return exit_code;
  Client& client = session.client();
  auto& out = console.out;

  if (identity->parsed()) {
    auto id = session.note(client.identity());
    if (!id) return session.fail(id.error());
    fmt::print(out, "{}\n", escape_unprintable(id.value()));
  } else if (status_command->parsed()) {
    return finish_output(session, status(session));
  } else if (get_time->parsed()) {
    auto time = session.note(client.integration_time_ms());
    if (!time) return session.fail(time.error());
    fmt::print(out, "{}\n", time.value());
  } else if (set_time->parsed()) {
    if (auto set = session.note(client.set_integration_time_ms(time_ms)); !set) return session.fail(set.error());
  } else if (auto_exposure->parsed()) {
    return finish_output(session, run_auto_exposure(session, milliseconds(static_cast<long long>(max_wait_s * 1000))));
  } else if (temperature_command->parsed()) {
    return finish_output(session, temperature(session, fresh));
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
    return grab(session, grab_options, grab_output, grab_format, grab_axis);
  } else if (plot_command->parsed()) {
    return plot(session, plot_acquire, plot_output, plot_options, plot_axis);
  } else if (calibrate_command->parsed()) {
    return finish_output(session, calibrate(session, calibrate_acquire, calibrate_options));
  }
  return finish_output(session, EXIT_OK);
}

}  // namespace instrument::cli
