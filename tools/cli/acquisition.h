// How grab, plot and calibrate take their frames: the instrument's settings
// and identity read (and the data type set) first, then a frame source that
// holds the run to those settings; and the mean of a run, for plot and
// calibrate.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "frame_output.h"
#include "frame_source.h"
#include "grab_metadata.h"
#include "protocol.h"
#include "session.h"

namespace instrument::cli {

struct AcquireOptions {
  DataTypeOptions type;
  std::size_t count = 1;
  bool allow_repeats = false;
  std::size_t dark_frames = 0;  // grab only
};

// What every row is promised to be taken with: the settings found at the start.
// A firmware that does not report them promises nothing it could check.
std::optional<RunSettings> promised_settings(const GrabContext& context);

// A source that holds the run to its settings, and says before the run when the
// line cannot carry every frame.
FrameSource promised_source(Session& session, const GrabContext& context);

// The data type, the firmware's identity and the settings the frames are taken
// with; against a firmware that cannot name its frames, says so.
Result<GrabContext> prepare_acquisition(Session& session, const AcquireOptions& options);

// The mean of `count` frames of the source, what they were, and the pixels
// at full scale in any of them.
struct MeanOfFrames {
  FrameMean mean;
  PlottedFrames plotted;
  std::vector<bool> clipped = std::vector<bool>(PIXEL_COUNT);
};

Result<void> take_mean(Session& session, FrameSource& source, std::size_t count, MeanOfFrames& into);

}  // namespace instrument::cli
