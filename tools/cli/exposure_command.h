// `instrumentctl auto-exposure`: the instrument's automatic exposure run to its
// end, the outcome judged on a fresh raw frame, and a stop signal meanwhile
// answered by ending the adjustment and setting the user's time back.
#pragma once

#include <chrono>

#include "session.h"

namespace instrument::cli {

// The instrument's own judgement ends the adjustment, but not always inside
// its window (its steps stop at the range limits, for one). So the outcome is
// judged here, on a raw frame taken after the end: its peak against the window.
int run_auto_exposure(Session& session, std::chrono::milliseconds max_wait);

}  // namespace instrument::cli
