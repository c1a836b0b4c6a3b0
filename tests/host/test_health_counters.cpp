// The health counters: each fault or piece of work moves its own counter and no
// other, and the host reads them all with one request.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "big_endian.h"
#include "health_counters.h"

namespace apptest {
namespace {

using Field = HealthReportField;

// Calling health() is itself host traffic, so it first clears the line of earlier replies and then
// makes exactly one request and one loop pass.
class Health : public Board {
 protected:
  // The counters as the health request returns them; the uptime is checked here.
  std::vector<std::uint32_t> health() {
    // A frame still on the line would hold the health reply back, and the uptime check below
    // allows only one tick of delay.
    let_transmission_finish();
    // Discards replies to earlier requests, so that the check for exactly one reply sees the
    // health reply alone.
    replies();
    host_sends(CMD_GET_HEALTH_COUNTERS, {0x00});
    const std::uint32_t tick = HAL_GetTick();
    pass();
    const auto r = replies();
    // Checked before any indexing: the reads below rely on the full report size. On failure the
    // caller gets an empty vector.
    if (r.size() != 1 || r[0].command != CMD_GET_HEALTH_COUNTERS || r[0].payload.size() != HEALTH_REPORT_BYTES) {
      ADD_FAILURE() << "no health reply";
      return {};
    }
    const Bytes& p = r[0].payload;
    EXPECT_EQ(p[0], HEALTH_REPORT_LAYOUT);
    EXPECT_EQ(p[1], HEALTH_REPORT_COUNTERS);
    EXPECT_EQ(p[2], 0);
    EXPECT_EQ(p[3], 0);
    std::vector<std::uint32_t> values;
    // Values are packed big-endian, four bytes each: value 2 starts 8 bytes behind the header. The
    // index here is also the numeric value of the Field.
    for (std::size_t i = 0; i < HEALTH_REPORT_COUNTERS; ++i)
      values.push_back(get_be32(p.data() + HEALTH_REPORT_HEADER_BYTES + 4 * i));
    EXPECT_GE(values[0], tick);
    EXPECT_LE(values[0], tick + 1) << "uptime: the tick at the reply";
    return values;
  }

  void passes_for_ms(std::uint32_t ms) {
    const std::uint64_t end = hw().now_ns() + ms * host::NS_PER_MS;
    // The pass limit ends the loop even if virtual time stops advancing.
    for (int i = 0; i < 100000 && hw().now_ns() < end; ++i) pass();
  }
};

TEST_F(Health, EachEventMovesItsOwnCounter) {
  struct Case {
    std::string what;
    std::function<void()> happen;
    std::map<Field, std::uint32_t> expected;  // every other counter stays 0
  };
  // Only the last CRC byte changes: 00 00 becomes 00 5A, which is neither the right CRC nor the EE
  // EE bypass.
  const auto bad_crc = [] {
    Bytes f = frame_of(CMD_GET_IDENTITY, {0x00});
    f.back() ^= 0x5A;
    return f;
  }();
  const auto partial = flat_sensor_frame(1);
  const Case cases[] = {
      {"nothing", [] {}, {}},
      {"a request with a bad CRC", [&, this] { host_sends(bad_crc); pass(); },
       {{Field::kHostFramesFailedCrc, 1}}},
      {"a header declaring 300 bytes", [this] { host_sends({0x55, 0xAA, 0x50, 0x01, 0x2C}); pass(); },
       {{Field::kHostFramesFailedLength, 1}}},
      {"five bytes of a frame, then quiet",
       [this] {
         // Declares one payload byte, so the frame needs 8 bytes and these 5 stay incomplete.
         host_sends({0x55, 0xAA, 0x50, 0x00, 0x01});
         // 8 ms outlasts the quiet time, which ends at most 7 ms after the last byte.
         passes_for_ms(8);
       },
       {{Field::kHostBytesGivenUpQuiet, 5}}},
      {"210 bytes while the loop is busy", [this] { host_sends(Bytes(210, 0x00)); pass(3); },
       {{Field::kHostBytesDropped, 10}}},
      {"a sensor frame", [this] { sensor_sends_frame(flat_sensor_frame(7)); },
       {{Field::kSensorFramesReceived, 1}}},
      {"a gate edge inside a frame",
       [&, this] {
         hw().gate_edge();
         // Only 500 bytes arrive before the next frame begins, so this one counts as torn and the
         // one behind it as received.
         hw().sensor_send(std::span(partial).first(500));
         sensor_sends_frame(flat_sensor_frame(2));
       },
       {{Field::kSensorFramesTorn, 1}, {Field::kSensorFramesReceived, 1}}},
      {"a DMA transfer error",
       [&, this] {
         hw().gate_edge();
         hw().sensor_send(std::span(partial).first(100));
         hw().sensor_dma_error();
       },
       {{Field::kSensorFramesTorn, 1}}},
      {"a refused re-arm",
       [this] {
         // One refusal moves three counters, since the link is restarted and the frame itself
         // still counts.
         hw().refuse_sensor_rearms = 1;
         sensor_sends_frame(flat_sensor_frame(1));
         pass();
       },
       {{Field::kSensorRearmsRefused, 1}, {Field::kSensorLinkRestarts, 1}, {Field::kSensorFramesReceived, 1}}},
      {"a damaged scratchpad",
       [this] {
         // The first read fails and its retry succeeds, so no failure is counted.
         thermometer.corrupt_crc_reads = 1;
         host_sends(CMD_GET_TEMPERATURE, {0x00});
         pass();
       },
       {{Field::kThermometerRetries, 1}}},
      {"a scratchpad damaged twice",
       [this] {
         // The retry is damaged too: still one retry, but now also one failure.
         thermometer.corrupt_crc_reads = 2;
         host_sends(CMD_GET_TEMPERATURE, {0x00});
         pass();
       },
       {{Field::kThermometerRetries, 1}, {Field::kThermometerFailures, 1}}},
      {"an exposure step",
       [this] {
         mode = MODE_EXPOSURE_ADJUST;
         sensor_sends_frame(flat_sensor_frame(40000));
         pass();
       },
       {{Field::kExposureSteps, 1}, {Field::kSensorFramesReceived, 1}}},
      {"a stuck transmission",
       [this] {
         hw().host_dma_stalls = true;
         host_sends(CMD_REQUEST_FRAME, {0x00});
         pass();
         host_sends(CMD_GET_IDENTITY, {0x00});  // waits for the stuck frame, aborts it
         pass();
       },
       {{Field::kHostTransmissionsAborted, 1}}},  // the health reply's own wait comes after its counts
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Counters must start from 0 for each case, or one case's events would show up in the next.
    restart();
    c.happen();
    const auto values = health();
    // An empty result would skip the loop below without comparing a single counter.
    ASSERT_EQ(values.size(), HEALTH_REPORT_COUNTERS);
    // Starts at 1 because value 0 is the uptime, already checked in health().
    for (std::size_t i = 1; i < values.size(); ++i) {
      const auto field = static_cast<Field>(i);
      const auto it = c.expected.find(field);
      EXPECT_EQ(values[i], it == c.expected.end() ? 0u : it->second) << "counter " << i;
    }
  }
}

TEST_F(Health, CountersWrapAndPowerUpClearsThem) {
  start();
  // One below the wrap: the next bad CRC takes the 32-bit counter to 0.
  health::counters.host_frames_failed_crc = 0xFFFFFFFF;
  Bytes f = frame_of(CMD_GET_IDENTITY, {0x00});
  f.back() ^= 1;
  host_sends(f);
  pass();
  EXPECT_EQ(health()[static_cast<std::size_t>(Field::kHostFramesFailedCrc)], 0u);
  // Moves the counter off 0 again, otherwise the 0 after the restart would prove nothing.
  host_sends(f);
  pass();
  restart();
  EXPECT_EQ(health()[static_cast<std::size_t>(Field::kHostFramesFailedCrc)], 0u);
}

}  // namespace
}  // namespace apptest
