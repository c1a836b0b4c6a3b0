#include "grab_command.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "frame_output.h"
#include "grab_metadata.h"

namespace instrument::cli {
namespace {

// Moves the shutters back to `shutters` (state bits) after a dark series.
Result<void> restore_shutters(Session& session, std::uint8_t shutters) {
  for (const auto shutter : {Shutter::One, Shutter::Two}) {
    if (shutter_state_name(shutters, shutter) != "open") continue;
    if (auto opened = session.note(session.client().open_shutter(shutter)); !opened) return opened.error();
  }
  return {};
}

// Both shutters closed, `count` frames of the grab's own kind taken once no
// light from before can be in them, then the shutters as they were.
Result<DarkFrame> take_dark_frame(Session& session, FrameSource& source, const GrabContext& context) {
  if (!context.firmware.has_state_extension || !context.shutters) {
    return Error{ErrorKind::NoResult,
                 "--dark needs a firmware that reports its shutter states (to restore them) and names its frames; "
                 "this one does not: take dark frames with the shutters closed by hand"};
  }
  for (const auto shutter : {Shutter::One, Shutter::Two}) {
    if (auto closed = session.note(session.client().close_shutter(shutter)); !closed) return closed.error();
  }
  DarkFrameMean dark;
  const auto promised = promised_settings(context);
  if (promised) {
    auto closed = *promised;
    closed.shutters = 0;
    source.expect(closed, "dark frame");
  }
  auto taken = session.note(source.skip_frames_begun_before_now());
  if (taken) {
    taken = session.take_frames(source, context.dark_frames, [&](const SourcedFrame& frame) -> Result<void> {
      dark.add(frame);
      return {};
    }, "dark frames");
  }
  // The shutters go back whatever happened to the dark frames.
  auto restored = restore_shutters(session, *context.shutters);
  if (!taken) return taken.error();
  if (!restored) return restored.error();
  if (auto skipped = session.note(source.skip_frames_begun_before_now()); !skipped) return skipped.error();
  if (promised) source.expect(*promised);
  return dark.dark_frame();
}

}  // namespace

int grab(Session& session, const AcquireOptions& options, const std::string& output, std::string format,
         const AxisOptions& axis_options) {
  if (format.empty()) format = lower_extension(output) == ".json" ? "json" : "csv";
  auto file = open_output(session, output);
  if (!file) return session.fail(file.error());

  auto context = prepare_acquisition(session, options);
  if (!context) return session.fail(context.error());
  auto calibration = choose_axis(context.value().identity, context.value().firmware.version, axis_options, session.console());
  if (!calibration) return session.fail(calibration.error());
  auto source = promised_source(session, context.value());

  GrabDescription description{context.value().data_type, options.count, grab_header_fields(context.value()), {}, {}};
  if (calibration.value()) description.axis = file_axis(*calibration.value(), PIXEL_COUNT);
  if (options.dark_frames > 0) {
    auto dark = take_dark_frame(session, source, context.value());
    if (!dark) return session.fail(dark.error());
    description.dark = std::move(dark).value();
  }

  auto writer = make_frame_writer(format == "json" ? FileFormat::Json : FileFormat::Csv, file.value());
  if (auto begun = writer->begin(description); !begun) return session.fail(begun.error());

  GrabEnd end;
  auto taken = session.take_frames(source, options.count, [&](const SourcedFrame& frame) -> Result<void> {
    if (auto written = writer->write(frame); !written) return written;
    ++end.rows;
    return {};
  });
  if (!taken && (taken.error().kind == ErrorKind::OutputFailure || end.rows == 0)) return session.fail(taken.error());
  if (!taken) end.cut_short = taken.error().message;
  if (auto finished = writer->finish(end); !finished) return session.fail(finished.error());
  if (auto committed = file.value().commit(); !committed) return session.fail(committed.error());
  if (!taken) {
    const int code = session.fail(taken.error());
    fmt::print(session.console().err, "instrumentctl: {} holds the {} of {} rows taken before, marked cut short\n",
               file.value().name(), end.rows, options.count);
    return code;
  }
  return EXIT_OK;
}

}  // namespace instrument::cli
