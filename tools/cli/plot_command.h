// `instrumentctl plot`: a PNG of one frame or of the mean of N, on the
// counts axis the live view draws, with the calibrated axis when there is one.
#pragma once

#include <string>

#include "acquisition.h"
#include "calibrate.h"
#include "frame_plot.h"
#include "session.h"

namespace instrument::cli {

int plot(Session& session, const AcquireOptions& options, const std::string& output, PlotOptions plot_options,
         const AxisOptions& axis_options);

}  // namespace instrument::cli
