// `instrumentctl temperature` and `instrumentctl status`: a reading of the
// instrument printed, with what to do when it has none.
#pragma once

#include "session.h"

namespace instrument::cli {

// The thermometer's reading; with `fresh`, one converted after the call.
int temperature(Session& session, bool fresh);

// The health counters, one "name value" line each, in the firmware's order; a counter
// this tool does not name (a newer firmware's) by its place.
int status(Session& session);

}  // namespace instrument::cli
