#include "health_counters.h"

#include <array>

#include "big_endian.h"

namespace health {

constinit Counters counters{};  // constant-initialised: no start-up code

void reset() {
  shared_word::store_release(counters.sensor_frames_torn, 0);
  shared_word::store_release(counters.sensor_rearms_refused, 0);
  counters.sensor_link_restarts = 0;
  counters.host_frames_failed_length = 0;
  counters.host_frames_failed_crc = 0;
  counters.host_bytes_given_up_quiet = 0;
  counters.thermometer_retries = 0;
  counters.thermometer_failures = 0;
  counters.exposure_steps = 0;
  counters.host_transmissions_aborted = 0;
}

void encode_report(const Elsewhere& elsewhere, std::span<std::uint8_t, HEALTH_REPORT_BYTES> out) {
  const Counters& c = counters;
  const std::array<std::uint32_t, HEALTH_REPORT_COUNTERS> values = {
      elsewhere.uptime_ms,
      elsewhere.sensor_frames_received,
      shared_word::load_acquire(c.sensor_frames_torn),
      shared_word::load_acquire(c.sensor_rearms_refused),
      c.sensor_link_restarts,
      elsewhere.host_bytes_dropped,
      c.host_frames_failed_length,
      c.host_frames_failed_crc,
      c.host_bytes_given_up_quiet,
      c.thermometer_retries,
      c.thermometer_failures,
      c.exposure_steps,
      c.host_transmissions_aborted,
  };
  out[0] = HEALTH_REPORT_LAYOUT;
  out[1] = static_cast<std::uint8_t>(HEALTH_REPORT_COUNTERS);
  out[2] = 0;
  out[3] = 0;
  for (std::size_t i = 0; i < values.size(); ++i) put_be32(out.data() + HEALTH_REPORT_HEADER_BYTES + 4 * i, values[i]);
}

}  // namespace health
