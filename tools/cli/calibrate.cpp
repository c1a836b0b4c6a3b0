/*
 * Turns a mean lamp frame into a polynomial from pixel to axis value, and lets other commands pick
 * an axis. calibrate checks the options, takes the frames through the acquisition functions and
 * hands a CalibrationFrames to run_calibrate, which needs no session. run_calibrate passes the
 * found lines to the matcher, prints the outcome and then decides between refusal, dry run and
 * writing. Tables and fit figures go to the console's out stream, refusals and status messages to
 * err, and the exit code tells the caller which ending was reached.
 */
#include "calibrate.h"

#include <chrono>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "calibration.h"
#include "frame_output.h"
#include "line_centres.h"
#include "line_matching.h"
#include "project_version.h"
#include "reference_lines.h"

namespace instrument::cli {
namespace {

// Splits at the first colon, and each half must be consumed whole by strtod. "350:850" gives {350,
// 850}; "350:850:900" fails because the second half, "850:900", stops at its colon. A descending
// pair such as 850:350 is accepted.
std::optional<std::pair<double, double>> parse_range(const std::string& text) {
  const auto colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string first_text = text.substr(0, colon), last_text = text.substr(colon + 1);
  char* end = nullptr;
  const double first = std::strtod(first_text.c_str(), &end);
  // The emptiness test is needed beside the end test: strtod on an empty string leaves end on the
  // terminator, which would pass as a complete number 0.
  if (first_text.empty() || *end != '\0') return std::nullopt;
  const double last = std::strtod(last_text.c_str(), &end);
  if (last_text.empty() || *end != '\0') return std::nullopt;
  // strtod also accepts "inf" and "nan", so they are turned away here.
  if (!std::isfinite(first) || !std::isfinite(last) || first == last) return std::nullopt;
  return std::pair{first, last};
}

// Fitted and blended lines must carry a reference, which is dereferenced unchecked; a line not in
// the list may lack one.
std::string role_note(const IdentifiedLine& line) {
  switch (line.role) {
    case LineRole::kFitted: return line.reference->label;
    case LineRole::kBlended: return fmt::format("{} (blend: a list line too close to separate; not fitted)", line.reference->label);
    case LineRole::kNotInList: return "not in the list";
  }
  return {};
}

void print_table(std::ostream& out, const LineIdentification& outcome, const LineList& list) {
  const auto& unit = list.unit;
  fmt::print(out, "{:>9}  {:>11}  {:>11}  {:>10}  {:>9}  {}\n", "pixel", fmt::format("list {}", unit),
             fmt::format("fit {}", unit), fmt::format("resid. {}", unit), "resid. px", "line");
  for (const auto& line : outcome.lines) {
    const double pixel = line.found.centre;
    // NAN is a placeholder that is not printed: without a polynomial the fit column shows "-" and
    // the branch with residuals is skipped.
    const double fitted = outcome.polynomial ? outcome.polynomial->at(pixel) : NAN;
    const std::string fit_text = outcome.polynomial ? fmt::format("{:.4f}", fitted) : "-";
    if (line.role == LineRole::kFitted && outcome.polynomial) {
      // The residual is list value minus fit, and dividing by the slope turns it into pixels: a
      // miss of 0.05 units where the axis moves 0.5 units per pixel is 0.1 pixels. The absolute
      // slope keeps the sign of the miss on an axis that falls with the pixel number.
      const double miss = line.reference->value - fitted;
      fmt::print(out, "{:9.3f}  {:11.4f}  {:>11}  {:10.4f}  {:9.4f}  {}\n", pixel, line.reference->value, fit_text, miss,
                 miss / std::abs(outcome.polynomial->slope(pixel)), role_note(line));
    } else {
      // A blended line still shows its list value, but gets no residual because it took no part in
      // the fit.
      fmt::print(out, "{:9.3f}  {:>11}  {:>11}  {:>10}  {:>9}  {}\n", pixel,
                 line.reference ? fmt::format("{:.4f}", line.reference->value) : "-", fit_text, "-", "-",
                 role_note(line));
    }
  }
}

// The calibration as the file keeps it: the fitted lines and the polynomial.
Calibration calibration_of(const LineIdentification& outcome, const CalibrationFrames& frames, const LineList& list) {
  // The outcome must hold a polynomial, since it is dereferenced without a test; run_calibrate
  // checks before calling.
  Calibration calibration;
  calibration.instrument = frames.identity;
  calibration.firmware_version = frames.firmware_version;
  calibration.quantity = list.quantity;
  calibration.unit = list.unit;
  calibration.coefficients = outcome.polynomial->coefficients();
  calibration.created = format_timestamp(std::chrono::system_clock::now());
  calibration.created_by = fmt::format("instrumentctl {}", PROJECT_VERSION_TEXT);
  calibration.line_list = list.description();
  calibration.source = frames.description;
  for (const auto& line : outcome.lines) {
    // Blended and unlisted lines are left out, so the number of lines kept here is also the count
    // printed beside the RMS.
    if (line.role == LineRole::kFitted) calibration.lines.push_back({line.found.centre, line.reference->value, line.reference->label});
  }
  return calibration;
}

}  // namespace

// The parser keeps references into options, so that object must outlive the parsing of the command
// line.
void add_calibrate_options(CLI::App& command, CalibrateOptions& options) {
  command.add_option("--lines", options.lines_path, "list of the lamp's known lines (e.g. tools/data/lines/hg-ar.txt)")
      ->required()
      ->check(CLI::ExistingFile);
  command.add_option("--order", options.order, "order of the polynomial")->check(CLI::Range(1, 3))->default_val(2);
  command.add_option("--range", options.range_text,
                     "FIRST:LAST, roughly the axis value at pixel 0 and at pixel 514 (helps a first calibration)")
      ->check(CLI::Validator(
          [](std::string& text) {
            // A validator signals success with an empty string. Text that passes here parses again
            // in run_calibrate, which has no error path of its own for a malformed range.
            return parse_range(text) ? std::string()
                                     : fmt::format("'{}' is not FIRST:LAST, two different numbers (e.g. 350:850)", text);
          },
          "FIRST:LAST"));
  command.add_option("--threshold", options.threshold, "least height of a line, as a share of the strongest")
      ->check(CLI::Range(0.001, 1.0))
      ->default_val(0.03);
  command.add_option("--tolerance", options.tolerance_pixels, "pixels within which a found line matches a list line")
      ->check(CLI::Range(0.05, 10.0))
      ->default_val(1.0);
  command.add_option("--max-rms", options.max_rms_pixels, "refuse a fit whose RMS residual exceeds this many pixels")
      ->check(CLI::Range(0.001, 10.0))
      ->default_val(0.2);
  // No default is set, so the field stays 0 when the option is absent. The range starts at 2, so a
  // user cannot enter that 0 by hand.
  command.add_option("--min-lines", options.min_lines, "refuse with fewer lines in the fit (default: order + 3)")
      ->check(CLI::Range(2, 1000));
  command.add_option("--calibration", options.calibration_path,
                     "file to write (default: the instrument's file in the configuration directory)");
  command.add_flag("--dry-run", options.dry_run, "print the fit, write nothing");
}

void add_axis_options(CLI::App& command, AxisOptions& options, std::string_view pixels_help) {
  // The flag's handle is kept so that --calibration can exclude it; giving both is a parse error.
  auto* pixels = command.add_flag("--pixels", options.pixels, std::string(pixels_help));
  command.add_option("--calibration", options.calibration_path,
                     "calibration file to use (default: the instrument's, made by calibrate)")
      ->check(CLI::ExistingFile)
      ->excludes(pixels);
}

Result<std::optional<Calibration>> choose_axis(std::string_view identity, std::string_view firmware_reply,
                                               const AxisOptions& options, Console& console) {
  // An empty optional inside a successful Result means pixels, which is distinct from an error.
  // Returning here also skips the lookup and its warnings.
  if (options.pixels) return std::optional<Calibration>();
  std::optional<std::filesystem::path> given;
  // Left unset for an empty path, so that choose_calibration can tell a file the user named from
  // none.
  if (!options.calibration_path.empty()) given = options.calibration_path;
  auto choice = choose_calibration(identity, firmware_version_key(firmware_reply), given);
  if (!choice) return choice.error();
  for (const auto& warning : choice.value().warnings) fmt::print(console.err, "instrumentctl: warning: {}\n", warning);
  return std::move(choice.value().calibration);
}

std::optional<LineList> prepare_calibrate(const CalibrateOptions& options, Console& console) {
  auto list = read_line_list(options.lines_path);
  if (!list) {
    fmt::print(console.err, "instrumentctl: {}\n", list.error().message);
    return std::nullopt;
  }
  if (options.min_lines != 0 && options.min_lines < static_cast<std::size_t>(options.order) + 2) {
    fmt::print(console.err, "instrumentctl: --min-lines {} is too few for an order-{} fit to be tested: at least {}\n",
               options.min_lines, options.order, options.order + 2);
    return std::nullopt;
  }
  // run_calibrate dereferences calibration_directory() without a test when no path is given, and
  // relies on this check having passed.
  if (options.calibration_path.empty() && !calibration_directory()) {
    fmt::print(console.err,
               "instrumentctl: neither XDG_CONFIG_HOME nor HOME is set, so there is no configuration directory for "
               "the calibration: give --calibration FILE\n");
    return std::nullopt;
  }
  return std::move(list).value();
}

int run_calibrate(const CalibrationFrames& frames, const LineList& list, const CalibrateOptions& options,
                  Console& console) {
  LineSearchOptions search;
  search.threshold = options.threshold;
  // The mean and the clipped flags are parallel, one entry per pixel, so both must come from the
  // same run.
  const auto found = find_lines(frames.mean, frames.clipped, search);

  LineMatchOptions match;
  match.order = options.order;
  // A range that does not parse would act as no range at all; the option's validator stops such
  // text on the command line.
  match.range = options.range_text.empty() ? std::nullopt : parse_range(options.range_text);
  match.pixel_count = frames.mean.size();
  match.tolerance_pixels = options.tolerance_pixels;
  match.max_rms_pixels = options.max_rms_pixels;
  match.min_lines = options.min_lines;
  const auto outcome = identify_lines(found, list, match);

  auto& out = console.out;
  fmt::print(out, "{} lines found in the {}; list {}\n", found.size(), frames.description, list.description());
  // Printed before the verdict, so a refused calibration still shows which lines matched and how
  // far off they were.
  if (!found.empty()) print_table(out, outcome, list);
  std::optional<Calibration> calibration;
  // A polynomial can exist for an outcome that is then refused, and its RMS is shown all the same.
  // The write further down dereferences calibration, so an accepted outcome has to come with a
  // polynomial.
  if (outcome.polynomial) {
    calibration = calibration_of(outcome, frames, list);
    const auto rms = calibration->rms();
    fmt::print(out, "RMS {:.4f} {}, {:.4f} pixels over {} lines; order {}: {}\n", rms.value, list.unit, rms.pixels,
               calibration->lines.size(), options.order,
               fmt::join(outcome.polynomial->coefficients(), ", "));
  }
  if (!outcome.accepted()) {
    for (const auto& why : outcome.refusals) fmt::print(console.err, "instrumentctl: refused: {}\n", why);
    // Comparing the optional with false holds just when the shutter is known to be closed; an
    // unknown state gives no hint.
    if (frames.shutter_1_open == false) {
      fmt::print(console.err, "instrumentctl: shutter 1 is closed: open it to let the lamp's light in\n");
    }
    fmt::print(console.err, "instrumentctl: no calibration was written\n");
    return EXIT_CALIBRATION_REFUSED;
  }
  // Tested after the refusal, so a dry run of a bad fit still ends with EXIT_CALIBRATION_REFUSED.
  if (options.dry_run) {
    fmt::print(console.err, "instrumentctl: --dry-run: no calibration was written\n");
    return EXIT_OK;
  }
  // The default name is built from identity and firmware version, so a different firmware version
  // can lead to a different file.
  const std::filesystem::path path =
      options.calibration_path.empty()
          ? *calibration_directory() / calibration_file_name(frames.identity, frames.firmware_version)
          : std::filesystem::path(options.calibration_path);
  if (auto written = write_calibration_file(path, *calibration); !written) {
    fmt::print(console.err, "instrumentctl: {}\n", written.error().message);
    return EXIT_OUTPUT;
  }
  fmt::print(console.err, "instrumentctl: calibration of {} (firmware {}) written to {}\n", frames.identity,
             frames.firmware_version, path.string());
  return EXIT_OK;
}

int calibrate(Session& session, const AcquireOptions& options, const CalibrateOptions& calibrate_options) {
  // The list and options are checked before the first request to the instrument, so a usage error
  // costs no acquisition.
  const auto list = prepare_calibrate(calibrate_options, session.console());
  if (!list) return EXIT_USAGE;
  auto context = prepare_acquisition(session, options);
  if (!context) return session.fail(context.error());
  auto source = promised_source(session, context.value());
  MeanOfFrames taken;
  if (auto done = take_mean(session, source, options.count, taken); !done) return session.fail(done.error());
  const auto& plotted = taken.plotted;
  // The time reported with the frames themselves is preferred; the one read during preparation
  // stands in when the frames carried no state.
  const auto time = plotted.integration_time_ms ? plotted.integration_time_ms : context.value().integration_time_ms;
  // Filled by position, so the order here must follow the fields of CalibrationFrames.
  CalibrationFrames frames{context.value().identity, firmware_version_key(context.value().firmware.version),
                           taken.mean.values(), taken.clipped,
                           fmt::format("{}, {}", plot_title(context.value(), plotted),
                                       time ? fmt::format("{} ms", *time) : std::string("integration time unknown")),
                           std::nullopt};
  // The shutter state comes from the frame read during preparation. Firmware that does not report
  // it leaves the field empty.
  if (context.value().shutters) frames.shutter_1_open = (*context.value().shutters & SHUTTER_1_OPEN) != 0;
  return run_calibrate(frames, *list, calibrate_options, session.console());
}

}  // namespace instrument::cli
