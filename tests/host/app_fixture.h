// A powered-on board with the application started, and helpers that speak the
// host's and the sensor module's side of the links.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "VORN_Method.h"
#include "board_handles.h"
#include "ds18b20_slave.h"
#include "frame_format.h"
#include "hal_host.h"
#include "frame_averages.h"
#include "mymain.h"
#include "sensor_link.h"

namespace apptest {

using Bytes = std::vector<std::uint8_t>;

inline Bytes frame_of(std::uint8_t command, const Bytes& payload) {
  Bytes frame(payload.size() + VORN_FRAME_OVERHEAD);
  VORN_Protocol_Pack(command, static_cast<std::uint16_t>(payload.size()), payload.data(), frame.data());
  return frame;
}

struct Reply {
  std::uint8_t command;
  Bytes payload;
};

// A transfer as the host decodes it; nullopt if it is not one valid frame.
inline std::optional<Reply> decode(const Bytes& transfer) {
  Reply reply{0, Bytes(transfer.size())};
  const std::int32_t n = VORN_STM32_Protocol_Unpack(transfer.data(), static_cast<std::uint16_t>(transfer.size()),
                                                    &reply.command, reply.payload.data());
  if (n < 0 || static_cast<std::size_t>(n) + VORN_FRAME_OVERHEAD != transfer.size()) return std::nullopt;
  reply.payload.resize(static_cast<std::size_t>(n));
  return reply;
}

// A sensor frame whose values are value(n) for n = 0..513, behind 4 filler bytes.
template <typename ValueOf>
std::array<std::uint8_t, SENSOR_FRAME_BYTES> sensor_frame_of(ValueOf value) {
  std::array<std::uint8_t, SENSOR_FRAME_BYTES> frame{};
  frame[0] = 0xDE;
  frame[1] = 0xAD;
  frame[2] = 0xBE;
  frame[3] = 0xEF;
  for (std::size_t n = 0; n < SENSOR_FRAME_VALUES; ++n) {
    const std::uint16_t v = value(n);
    frame[SENSOR_FRAME_SKIP + 2 * n] = static_cast<std::uint8_t>(v & 0xFF);
    frame[SENSOR_FRAME_SKIP + 2 * n + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  return frame;
}

inline std::array<std::uint8_t, SENSOR_FRAME_BYTES> flat_sensor_frame(std::uint16_t value) {
  return sensor_frame_of([value](std::size_t) { return value; });
}

// The processed frame (515 values) a data-frame payload carries.
inline std::vector<std::uint16_t> values_of(const Bytes& payload) {
  std::vector<std::uint16_t> values(payload.size() / 2);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::uint16_t>(payload[2 * i] | (payload[2 * i + 1] << 8));
  return values;
}

class Board : public ::testing::Test {
 protected:
  void SetUp() override {
    host::board().power_on();
    host::board().one_wire = &thermometer;
  }
  void TearDown() override { host::board().power_on(); }

  host::Board& hw() { return host::board(); }

  // The application start-up, then time for the thermometer's first conversion.
  void start() {
    mymain_startup();
    hw().advance_ns(800 * host::NS_PER_MS);
    hw().host_transfers.clear();
    hw().sensor_commands.clear();
  }

  // A fresh power-on and start-up, for tables that need one per row.
  void restart() {
    hw().power_on();
    hw().one_wire = &thermometer;
    start();
  }

  void pass(int n = 1) {
    for (int i = 0; i < n; ++i) mymain_loop_pass();
  }

  void host_sends(const Bytes& bytes) { hw().host_send(bytes); }
  void host_sends(std::uint8_t command, const Bytes& payload) { host_sends(frame_of(command, payload)); }

  // Everything sent to the host so far, as frames (the transfer in flight let to its
  // end first); then forgets it.
  std::vector<Reply> replies() {
    hw().finish_host_transfer();
    std::vector<Reply> out;
    for (const auto& t : hw().host_transfers) {
      auto reply = decode(t.bytes);
      EXPECT_TRUE(reply.has_value()) << "a transfer that is not one valid frame";
      if (reply) out.push_back(*reply);
    }
    hw().host_transfers.clear();
    return out;
  }

  // Lets the transfer in flight reach the host.
  void let_transmission_finish() { hw().advance_ns(12 * host::NS_PER_MS); }

  void sensor_sends_frame(const std::array<std::uint8_t, SENSOR_FRAME_BYTES>& frame) { hw().sensor_frame(frame); }

  host::Ds18b20Slave thermometer;
};

}  // namespace apptest
