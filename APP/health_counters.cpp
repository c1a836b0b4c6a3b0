#include "health_counters.h"

#include <array>

#include "big_endian.h"

constinit HealthCounters health_counters{};  // constant-initialised: no start-up code

void Health_Reset() {
  shared_word::store_release(health_counters.sensor_frames_torn, 0);
  shared_word::store_release(health_counters.sensor_rearms_refused, 0);
  health_counters.sensor_link_restarts = 0;
  health_counters.host_frames_failed_length = 0;
  health_counters.host_frames_failed_crc = 0;
  health_counters.host_bytes_given_up_quiet = 0;
  health_counters.thermometer_retries = 0;
  health_counters.thermometer_failures = 0;
  health_counters.exposure_steps = 0;
  health_counters.host_transmissions_aborted = 0;
}

void Health_Report_Encode(const HealthElsewhere& elsewhere, std::span<std::uint8_t, HEALTH_REPORT_BYTES> out) {
  const HealthCounters& c = health_counters;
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
