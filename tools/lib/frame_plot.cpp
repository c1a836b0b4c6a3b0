#include "frame_plot.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <plstream.h>

namespace instrument {

Result<void> plot_frame_png(std::span<const double> values, const std::string& path, const PlotOptions& options) {
  if (values.empty()) return Error{ErrorKind::InvalidArgument, "nothing to plot"};
  if (options.width < 16 || options.height < 16 || options.width > 16384 || options.height > 16384) {
    return Error{ErrorKind::InvalidArgument, fmt::format("a {}x{} plot is not sensible", options.width, options.height)};
  }
  // PLplot ends the whole program when it cannot open its output: find out first.
  if (std::FILE* probe = std::fopen(path.c_str(), "wb")) {
    std::fclose(probe);
  } else {
    return Error{ErrorKind::OutputFailure, fmt::format("cannot write {}: {}", path, std::strerror(errno))};
  }

  std::vector<PLFLT> pixels(values.size());
  std::vector<PLFLT> counts(values.begin(), values.end());
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<PLFLT>(i);
  const double peak = *std::max_element(counts.begin(), counts.end());
  const double top = peak > 0 ? peak * 1.05 : 1.0;

  plstream plot;
  plot.sdev("pngcairo");
  plot.sfnam(path.c_str());
  plot.spage(0, 0, options.width, options.height, 0, 0);
  plot.scolbg(255, 255, 255);  // white page, dark ink
  plot.scol0(1, 0, 0, 0);
  plot.scol0(2, 31, 119, 180);
  plot.init();
  plot.col0(1);
  plot.env(0, static_cast<PLFLT>(values.size() - 1), 0, top, 0, 0);
  plot.lab("pixel", "counts", options.title.c_str());
  plot.col0(2);
  plot.line(static_cast<PLINT>(pixels.size()), pixels.data(), counts.data());
  return {};
}

}  // namespace instrument
