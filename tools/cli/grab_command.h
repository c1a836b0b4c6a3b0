// `instrumentctl grab`: N frames to a CSV or JSON file (or standard output),
// with a dark frame subtracted on request and the calibrated axis when there
// is one.
#pragma once

#include <string>

#include "acquisition.h"
#include "calibrate.h"
#include "session.h"

namespace instrument::cli {

// Rows go to the file as they come. When the instrument or a signal stops the
// grab early, the rows taken so far are kept in a whole file marked cut short
// (no file at all when there are none); a failing write leaves nothing behind,
// and an existing file of that name is then untouched.
int grab(Session& session, const AcquireOptions& options, const std::string& output, std::string format,
         const AxisOptions& axis_options);

}  // namespace instrument::cli
