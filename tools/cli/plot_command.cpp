#include "plot_command.h"

#include <filesystem>

#include <fmt/format.h>

#include "calibration.h"
#include "grab_metadata.h"

namespace instrument::cli {
namespace {

// The counts axis as the live view draws it: to full scale, with full scale
// and the automatic exposure's window marked.
void add_counts_guides(PlotOptions& options) {
  constexpr double kFullScale = 65535;
  options.top = kFullScale * 1.07;
  options.lines = {
      {kFullScale, "full scale 65535", ReferenceLine::Style::kDashed, true},
      {EXPOSURE_WINDOW_HIGH, fmt::format("exposure window {} to {}", EXPOSURE_WINDOW_LOW, EXPOSURE_WINDOW_HIGH),
       ReferenceLine::Style::kDotted, false},
      {EXPOSURE_WINDOW_LOW, "", ReferenceLine::Style::kDotted, false},
  };
}

}  // namespace

int plot(Session& session, const AcquireOptions& options, const std::string& output, PlotOptions plot_options,
         const AxisOptions& axis_options) {
  if (const auto extension = lower_extension(output); !is_standard_output(output) && !extension.empty() && extension != ".png") {
    return session.fail(Error{ErrorKind::InvalidArgument,
                              fmt::format("plot writes PNG images only, and '{}' asks for {}: name it {}.png (or "
                                          "convert the PNG afterwards)",
                                          output, extension.substr(1),
                                          std::filesystem::path(output).replace_extension().string())});
  }
  auto context = prepare_acquisition(session, options);
  if (!context) return session.fail(context.error());
  auto axis = choose_axis(context.value().identity, context.value().firmware.version, axis_options, session.console());
  if (!axis) return session.fail(axis.error());
  auto source = promised_source(session, context.value());
  MeanOfFrames taken;
  if (auto done = take_mean(session, source, options.count, taken); !done) return session.fail(done.error());
  const auto& mean = taken.mean;
  const auto& plotted = taken.plotted;
  if (plot_options.title.empty()) plot_options.title = plot_title(context.value(), plotted);
  plot_options.legend = plot_legend(context.value(), plotted);
  add_counts_guides(plot_options);
  if (const auto& calibration = axis.value()) {
    plot_options.axis = calibration->polynomial().values(PIXEL_COUNT);
    plot_options.axis_label = calibration->axis_label();
    plot_options.legend.push_back("axis: " + calibration->identity());
  }
  auto png = plot_frame_png(mean.values(), plot_options);
  if (!png) return session.fail(png.error());
  auto file = open_output(session, output);
  if (!file) return session.fail(file.error());
  if (auto written = file.value().write(png.value()); !written) return session.fail(written.error());
  if (auto committed = file.value().commit(); !committed) return session.fail(committed.error());
  return EXIT_OK;
}

}  // namespace instrument::cli
