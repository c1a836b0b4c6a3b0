// `instrumentctl calibrate`: the lines of a reference lamp found in a mean
// frame, matched to a list of known lines, fitted, judged, printed and (when
// good enough) kept as the instrument's calibration. The frames are taken as
// grab takes its own (acquisition.h); run_calibrate does everything after.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "acquisition.h"
#include "calibration.h"
#include "instrumentctl.h"
#include "protocol.h"
#include "reference_lines.h"
#include "session.h"

namespace instrument::cli {

struct CalibrateOptions {
  std::string lines_path;
  int order = 2;
  std::string range_text;  // "FIRST:LAST", empty: none
  double threshold = 0.03;
  double tolerance_pixels = 1.0;
  double max_rms_pixels = 0.2;
  std::size_t min_lines = 0;  // 0: order + 3
  std::string calibration_path;  // empty: the instrument's file in the configuration directory
  bool dry_run = false;
};

// The options of the subcommand (all but the frames' own: -n, --type, --block).
void add_calibrate_options(CLI::App& command, CalibrateOptions& options);

// The lamp's frames as the caller took them.
struct CalibrationFrames {
  std::string identity;          // as the instrument gave it, escaped
  std::string firmware_version;  // the "version" key, or "unknown"
  std::vector<double> mean;      // PIXEL_COUNT values
  std::vector<bool> clipped;     // a pixel at full scale in any of the frames
  std::string description;       // "mean of 10 distinct raw frames, 20 ms"
  std::optional<bool> shutter_1_open;
};

// Which axis grab, plot and view use: the instrument's calibration, another
// file, or pixels.
struct AxisOptions {
  std::string calibration_path;  // empty: the instrument's file, if any
  bool pixels = false;
};
void add_axis_options(CLI::App& command, AxisOptions& options, std::string_view pixels_help);

// The calibration for the instrument (nullopt: pixels), its warnings
// printed; an error for a --calibration file that cannot be used.
Result<std::optional<Calibration>> choose_axis(std::string_view identity, std::string_view firmware_reply,
                                               const AxisOptions& options, Console& console);

// The line list, read and checked with the options before anything is taken
// from the instrument; nullopt when they cannot be used (said on the console).
std::optional<LineList> prepare_calibrate(const CalibrateOptions& options, Console& console);

// Finds, matches, fits, prints the table; writes the calibration unless
// refused (EXIT_CALIBRATION_REFUSED) or --dry-run.
int run_calibrate(const CalibrationFrames& frames, const LineList& list, const CalibrateOptions& options,
                  Console& console);

// The lamp's frames, then everything above.
int calibrate(Session& session, const AcquireOptions& options, const CalibrateOptions& calibrate_options);

}  // namespace instrument::cli
