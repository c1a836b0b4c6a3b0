#include "exposure_command.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "interruption.h"
#include "protocol.h"

namespace instrument::cli {
namespace {

using std::chrono::milliseconds;

// How often auto-exposure asks for a frame while the instrument adjusts.
constexpr milliseconds kExposurePoll{250};
// A frame takes about 11 ms on the sensor line.
constexpr milliseconds kSensorLineTime{15};
// Longest wait for a frame integrated wholly after the adjustment ended.
constexpr milliseconds kLongestFreshFrameWait{10'000};
// After a stop signal: how long the tool tries to end an adjustment, and how
// long it waits for each try to take effect (a step takes about a second).
constexpr milliseconds kAdjustmentEndWait{10'000};
constexpr milliseconds kAdjustmentStepWait{2'500};

// Why the window was missed, and what the user can do, from where the time ended.
std::string exposure_advice(bool dark, std::uint32_t time_ms) {
  const bool beyond_longest = time_ms > MAX_ADJUSTABLE_TIME_MS;
  const bool below_shortest = time_ms < MIN_ADJUSTABLE_TIME_MS;
  const auto restart = fmt::format("set a time from {} to {} ms (e.g. set-time 20) before the next auto-exposure, "
                                   "which does not move a time outside that range",
                                   MIN_ADJUSTABLE_TIME_MS, MAX_ADJUSTABLE_TIME_MS);
  if (dark && (beyond_longest || time_ms == MAX_ADJUSTABLE_TIME_MS)) {
    return fmt::format(", and {} ms is the longest time the adjustment reaches; open shutter 1 or add light{}",
                       MAX_ADJUSTABLE_TIME_MS, beyond_longest ? ", then " + restart : "");
  }
  if (!dark && (below_shortest || time_ms == MIN_ADJUSTABLE_TIME_MS)) {
    return fmt::format(", and {} ms is the shortest time the adjustment reaches; reduce the light{}",
                       MIN_ADJUSTABLE_TIME_MS, below_shortest ? ", then " + restart : "");
  }
  if (beyond_longest || below_shortest) return "; " + restart;
  return "; the adjustment ended short of it: run auto-exposure again";
}

// Long enough that the newest frame was integrated wholly at `time`: the one
// under way may have begun before, then one whole integration, then the line.
milliseconds fresh_frame_wait(std::uint32_t time_ms) {
  return std::min(milliseconds(2 * static_cast<long long>(time_ms)) + kSensorLineTime, kLongestFreshFrameWait);
}

// Stopped while the instrument adjusts: it would go on for up to 89 steps of a
// second, serving no frames. A set-time outside the steps' range ends the
// adjustment at its next step; then the user's time goes back. Said either way.
int end_adjustment_after_stop(Session& session, std::uint32_t user_time_ms) {
  const CleanupAfterStop cleanup;  // the link works again, until a further signal
  auto& client = session.client();
  const bool user_time_ends_it = user_time_ms < MIN_ADJUSTABLE_TIME_MS || user_time_ms > MAX_ADJUSTABLE_TIME_MS;
  const std::uint32_t ending_ms = user_time_ends_it ? user_time_ms : MAX_ADJUSTABLE_TIME_MS + 1;
  const auto give_up = Clock::now() + kAdjustmentEndWait;
  bool ended = false;
  // Sent during a step's wait, the request is answered only when the wait ends,
  // which may be after the call gave up on it: asked again until the end shows.
  while (!ended && Clock::now() < give_up && !stop_requested()) {
    (void)session.note(client.set_integration_time_ms(ending_ms));
    ended = session.note(client.await_measurement(kExposurePoll, kAdjustmentStepWait)).ok();
  }
  auto& err = session.console().err;
  if (ended && (user_time_ends_it || session.note(client.set_integration_time_ms(user_time_ms)).ok())) {
    fmt::print(err, "instrumentctl: {}: the adjustment was ended and the integration time set back to {} ms\n",
               interruption_text(), user_time_ms);
  } else if (ended) {
    fmt::print(err, "instrumentctl: {}: the adjustment was ended at {} ms, but the time could not be set back to {} "
               "ms: run set-time {}\n", interruption_text(), ending_ms, user_time_ms, user_time_ms);
  } else {
    fmt::print(err, "instrumentctl: {}: the instrument did not take the command that ends the adjustment; it goes "
               "on adjusting, serving no frames, until it ends on its own (at most {} steps of about 1 s): then run "
               "set-time {}\n", interruption_text(), MAX_ADJUSTABLE_TIME_MS - MIN_ADJUSTABLE_TIME_MS + 1,
               user_time_ms);
  }
  return EXIT_SIGNAL_BASE + interruption_signal();
}

}  // namespace

int run_auto_exposure(Session& session, milliseconds max_wait) {
  auto& err = session.console().err;
  auto before = session.note(session.client().integration_time_ms());  // the user's, for a stop
  if (!before) return session.fail(before.error());
  if (session.console().err_is_terminal) fmt::print(err, "adjusting the exposure... (Ctrl-C ends it)\n");
  auto reached = session.note(session.client().auto_expose(max_wait, kExposurePoll));
  if (!reached && reached.error().kind == ErrorKind::Interrupted) return end_adjustment_after_stop(session, before.value());
  if (!reached) return session.fail(reached.error());
  const std::uint32_t time_ms = reached.value();

  auto type = session.note(session.client().data_type());
  if (!type) return session.fail(type.error());
  if (type.value() != DataType::Raw) {
    if (auto set = session.note(session.client().set_data_type(DataType::Raw, 1)); !set) return session.fail(set.error());
    fmt::print(err, "instrumentctl: the data type is now raw (it was {}): the peak is judged on the newest raw frame\n",
               data_type_name(type.value()));
  }
  if (!pause_for(fresh_frame_wait(time_ms))) return session.fail(interrupted_error());
  auto frame = session.note(session.client().request_frame());
  if (!frame) return session.fail(frame.error());
  const std::uint16_t peak = *std::max_element(frame.value().values.begin(), frame.value().values.end());

  fmt::print(session.console().out, "{}\n", time_ms);
  const auto window = fmt::format("the window {} to {}", EXPOSURE_WINDOW_LOW, EXPOSURE_WINDOW_HIGH);
  if (peak < EXPOSURE_WINDOW_LOW || peak > EXPOSURE_WINDOW_HIGH) {
    const bool dark = peak < EXPOSURE_WINDOW_LOW;
    fmt::print(err, "instrumentctl: {}: the peak {} at {} ms is {} {}{}\n", dark ? "too dark" : "saturated", peak,
               time_ms, dark ? "below" : "above", window, exposure_advice(dark, time_ms));
    return dark ? EXIT_TOO_DARK : EXIT_SATURATED;
  }
  fmt::print(err, "peak {} at {} ms, inside {}\n", peak, time_ms, window);
  return EXIT_OK;
}

}  // namespace instrument::cli
