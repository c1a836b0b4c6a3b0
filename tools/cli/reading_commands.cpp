#include "reading_commands.h"

#include <cmath>
#include <string>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "protocol.h"

namespace instrument::cli {
namespace {

// A conversion of the thermometer takes up to 750 ms.
constexpr std::chrono::milliseconds kConversionWait{800};

}  // namespace

int temperature(Session& session, bool fresh) {
  auto reading = session.note(session.client().temperature_c());
  if (reading && fresh) {
    // The first reading started a conversion; the second one returns it.
    if (!pause_for(kConversionWait)) return session.fail(interrupted_error());
    reading = session.note(session.client().temperature_c());
  }
  if (!reading) return session.fail(reading.error());
  if (std::isnan(reading.value())) {
    fmt::print(session.console().err,
               "instrumentctl: the thermometer gave no valid reading: no conversion of its own has ended yet (the "
               "first ends about 750 ms after the firmware starts), or the thermometer is missing or its data "
               "damaged; ask again in a second\n");
    return EXIT_NOT_AVAILABLE;
  }
  fmt::print(session.console().out, "{}\n", reading.value());
  return EXIT_OK;
}

int status(Session& session) {
  auto health = session.note(session.client().health_counters());
  if (!health) {
    if (health.error().kind == ErrorKind::NoReply)
      fmt::print(session.console().err, "instrumentctl: a firmware that predates the health counters gives no reply\n");
    return session.fail(health.error());
  }
  const auto& values = health.value().values;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::string name = i < HEALTH_REPORT_COUNTERS
                                 ? std::string(health_counter_name(static_cast<HealthReportField>(i)))
                                 : fmt::format("counter_{}", i);
    fmt::print(session.console().out, "{:<27} {}\n", name, values[i]);
  }
  return EXIT_OK;
}

}  // namespace instrument::cli
