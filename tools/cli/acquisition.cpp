/*
 * Reads the instrument's state into a GrabContext, builds a frame source from that context and
 * averages the frames the source yields. prepare_acquisition has to run first, because
 * promised_source takes the firmware, the frame selection and the expected settings from the
 * context it returns. take_mean then draws frames through the session and adds each to a
 * MeanOfFrames owned by the caller. Errors from the instrument travel back as Result values, while
 * warnings go straight to the console.
 */
#include "acquisition.h"

#include <chrono>

#include <fmt/format.h>
#include <fmt/ostream.h>

namespace instrument::cli {
namespace {

FrameSelection selection_for(DataType type, bool allow_repeats) {
  // Allowing repeats overrides the block-average choice below.
  if (allow_repeats) return FrameSelection::Repeats;
  return is_block_average(type) ? FrameSelection::WholeBlocks : FrameSelection::Distinct;
}

}  // namespace

std::optional<RunSettings> promised_settings(const GrabContext& context) {
  // One missing value is enough to promise nothing, so the dereferences below are reached with
  // both set.
  if (!context.firmware.has_state_extension || !context.integration_time_ms || !context.shutters) return std::nullopt;
  return RunSettings{context.data_type, is_block_average(context.data_type) ? context.block_length : std::nullopt,
                     *context.integration_time_ms, *context.shutters};
}

FrameSource promised_source(Session& session, const GrabContext& context) {
  FrameSource source(session.client(), context.firmware, context.selection, pause_for);
  if (const auto settings = promised_settings(context)) source.expect(*settings);
  // An unknown integration time enters the note as 0; the firmware test then keeps the warning for
  // instruments that report their state.
  if (const auto note = line_limit_note(context.integration_time_ms.value_or(0), context.selection);
      !note.empty() && context.firmware.has_state_extension) {
    fmt::print(session.console().err, "instrumentctl: warning: {}\n", note);
  }
  return source;
}

Result<GrabContext> prepare_acquisition(Session& session, const AcquireOptions& options) {
  auto& client = session.client();
  // First: a reading holds the instrument's loop for about 9 ms, which the rows
  // should not meet (nor the virtual instrument's catching up after it).
  auto temperature = session.note(client.temperature_c());
  if (!temperature) return temperature.error();
  auto type = session.apply_data_type(options.type);
  if (!type) return type.error();
  auto identity = session.note(client.identity());
  if (!identity) return identity.error();
  auto firmware = session.note(probe_firmware(client));
  if (!firmware) return firmware.error();

  GrabContext context;
  context.identity = escape_unprintable(identity.value());
  context.firmware = firmware.value();
  context.link = session.link_name();
  context.started = std::chrono::system_clock::now();
  context.data_type = type.value();
  context.selection = selection_for(type.value(), options.allow_repeats);
  context.dark_frames = options.dark_frames;
  // Without the state extension this is the sole source of the block length; with it, the reported
  // length replaces this one.
  if (!options.type.type.empty()) context.block_length = static_cast<std::uint8_t>(options.type.block);

  if (context.firmware.has_state_extension) {
    // This frame is requested for its state alone; its pixel values are not used.
    auto now = session.note(client.request_frame_with_state());
    if (!now) return now.error();
    context.block_length = now.value().state.block_length;
    context.integration_time_ms = now.value().state.integration_time_ms;
    context.shutters = now.value().state.shutters;
  } else {
    fmt::print(session.console().err,
               "instrumentctl: warning: the firmware gives no reply to the version request, so it cannot name its "
               "frames: repeats cannot be told apart, and frames are taken as they come (a row may repeat an "
               "earlier one)\n");
    auto time = session.note(client.integration_time_ms());
    if (!time) return time.error();
    context.integration_time_ms = time.value();
  }
  context.temperature_c = temperature.value();
  return context;
}

Result<void> take_mean(Session& session, FrameSource& source, std::size_t count, MeanOfFrames& into) {
  auto& plotted = into.plotted;
  auto taken = session.take_frames(source, count, [&](const SourcedFrame& frame) -> Result<void> {
    into.mean.add(frame.frame);
    // The mark is sticky: one frame at 0xFFFF flags the pixel for the whole run, even if the mean
    // ends up lower.
    for (std::size_t n = 0; n < PIXEL_COUNT; ++n) into.clipped[n] = into.clipped[n] || frame.frame.values[n] == 0xFFFF;
    plotted.last_taken_at = frame.frame.received_at;
    if (frame.state) {
      // Set once, while the last is overwritten: sequences 7, 9, 12 leave first 7 and last 12.
      if (!plotted.first_sequence) plotted.first_sequence = frame.state->sequence;
      plotted.last_sequence = frame.state->sequence;
      plotted.integration_time_ms = frame.state->integration_time_ms;
      plotted.block_length = frame.state->block_length;
    }
    return {};
  });
  // Set even when the run failed, so the count matches the frames that reached the mean.
  plotted.count = into.mean.count();
  return taken;
}

}  // namespace instrument::cli
