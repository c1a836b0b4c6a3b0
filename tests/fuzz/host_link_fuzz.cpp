// Fuzz target: arbitrary byte streams on the host link of the host build.
//
// Every input starts from a fresh power-on and application start-up. Byte 0 picks how
// the loop keeps pace with the line, the rest is what the host link delivers:
//   even  the bytes come at the line rate (10.8 us each) while the loop runs, so they
//         pile up while the loop waits for the transmitter or the thermometer;
//   odd   a loop pass after every byte, as the chip's idle loop wakes on each byte.
// Each byte goes the chip's way: USART1 interrupt -> vendor layer -> the application's
// receive callback. Afterwards the link must still work: a well-formed identity request,
// sent at the same pace and repeated as a host does after silence, must be answered.
// A failure aborts, so the fuzzer keeps the input.
#include "host_link_fuzz.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "VORN_Method.h"
#include "ds18b20_slave.h"
#include "hal_host.h"
#include "mymain.h"

namespace {

using host::board;

constexpr std::size_t MAX_HOST_BYTES = 4096;
constexpr std::uint64_t SETTLE_NS = 30 * host::NS_PER_MS;  // longer than the 23 ms transmit guard
constexpr int MAX_PASSES_PER_SETTLE = 20000;
// Up to 199 bytes of a frame with a damaged length field can stand in the buffer, and
// the requests behind it are taken as its payload: 25 requests fill the buffer, two
// more are enough to be answered. A host that gives up sooner can stay unanswered.
constexpr int IDENTITY_ATTEMPTS = 27;

constexpr std::array<std::uint8_t, 8> IDENTITY_REQUEST = {0x55, 0xAA, CMD_GET_IDENTITY, 0x00, 0x01, 0x00, 0x00, 0x00};
constexpr std::array<std::uint8_t, 8> IDENTITY_REPLY = {'Q', 'Z', '7', '-', '1', '6', '9', '9'};

enum class Pace { LineRate, PassPerByte };

host::Ds18b20Slave* thermometer() {
  static host::Ds18b20Slave device;
  return &device;
}

void power_on_and_start() {
  board().power_on();
  *thermometer() = host::Ds18b20Slave{};
  thermometer()->set_temperature(0x0178);  // 23.5 C
  board().one_wire = thermometer();
  mymain_startup();
}

// Loop passes until `ns` of virtual time have gone by (each idle pass sleeps to the next tick).
void run_loop_for(std::uint64_t ns) {
  const std::uint64_t until = board().now_ns() + ns;
  for (int i = 0; i < MAX_PASSES_PER_SETTLE && board().now_ns() < until; ++i) mymain_loop_pass();
}

void deliver(std::span<const std::uint8_t> bytes, Pace pace) {
  if (pace == Pace::PassPerByte) {
    for (const std::uint8_t byte : bytes) {
      board().host_send(std::span(&byte, 1));
      mymain_loop_pass();
    }
    return;
  }
  const std::uint64_t start = board().now_ns();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::uint8_t byte = bytes[i];
    board().at_ns(start + (i + 1) * host::BYTE_NS, [byte] { board().host_send(std::span(&byte, 1)); });
  }
  run_loop_for(bytes.size() * host::BYTE_NS);
}

bool is_identity_reply(const std::vector<std::uint8_t>& transfer) {
  std::array<std::uint8_t, 2048> payload{};
  std::uint8_t command = 0;
  if (transfer.size() > payload.size()) return false;
  const std::int32_t n = VORN_STM32_Protocol_Unpack(transfer.data(), static_cast<std::uint16_t>(transfer.size()),
                                                    &command, payload.data());
  return command == CMD_GET_IDENTITY && n == static_cast<std::int32_t>(IDENTITY_REPLY.size()) &&
         std::equal(IDENTITY_REPLY.begin(), IDENTITY_REPLY.end(), payload.begin());
}

// Attempts until the identity reply arrived (1 = at once), or 0.
int attempts_until_identity_answered(Pace pace) {
  for (int attempt = 1; attempt <= IDENTITY_ATTEMPTS; ++attempt) {
    board().host_transfers.clear();
    deliver(IDENTITY_REQUEST, pace);
    run_loop_for(SETTLE_NS);
    for (const auto& t : board().host_transfers) {
      if (is_identity_reply(t.bytes)) return attempt;
    }
  }
  return 0;
}

}  // namespace

FuzzOutcome run_host_link_input(const std::uint8_t* data, std::size_t size) {
  FuzzOutcome outcome{};
  if (size == 0) return outcome;
  const Pace pace = (data[0] & 1u) != 0 ? Pace::PassPerByte : Pace::LineRate;
  const std::span<const std::uint8_t> bytes(data + 1, std::min(size - 1, MAX_HOST_BYTES));

  power_on_and_start();
  run_loop_for(SETTLE_NS);
  deliver(bytes, pace);
  run_loop_for(SETTLE_NS);
  outcome.replies_during_input = board().host_transfers.size();
  outcome.identity_attempts = attempts_until_identity_answered(pace);
  outcome.ran = true;
  return outcome;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const FuzzOutcome outcome = run_host_link_input(data, size);
  if (outcome.ran && outcome.identity_attempts == 0) {
    std::fprintf(stderr, "host link deaf: %d identity requests after the input got no reply (%s)\n",
                 IDENTITY_ATTEMPTS, (data[0] & 1u) != 0 ? "a loop pass after every byte" : "line rate");
    std::abort();
  }
  return 0;
}
