// A PNG of a frame: counts against pixel, with axes and labels, drawn by
// PLplot's Cairo PNG device.
#pragma once

#include <span>
#include <string>

#include "result.h"

namespace instrument {

struct PlotOptions {
  std::string title;
  int width = 1024;  // pixels
  int height = 600;
};

Result<void> plot_frame_png(std::span<const double> values, const std::string& path, const PlotOptions& options);

}  // namespace instrument
