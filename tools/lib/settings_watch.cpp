#include "settings_watch.h"

#include <utility>

#include <fmt/format.h>

#include "VORN_Method.h"
#include "instrument_client.h"
#include "protocol.h"

namespace instrument::serve {
namespace {

std::string type_name(std::uint8_t code) {
  return code < DATA_TYPE_COUNT ? std::string(data_type_name(static_cast<DataType>(code)))
                                : fmt::format("type {}", code);
}

std::string shutter_word(bool open) { return open ? "open" : "closed"; }

// "(was 20 ms)", "(unchanged)", or nothing when the old value is not known.
template <typename T, typename Show>
std::string was(const std::optional<T>& before, const T& now, Show show) {
  if (!before) return "";
  if (*before == now) return " (unchanged)";
  return fmt::format(" (was {})", show(*before));
}

// The payload of an intact reply; empty for a damaged one.
std::optional<std::span<const std::uint8_t>> intact_payload(std::span<const std::uint8_t> frame) {
  if (!carries_computed_crc(frame)) return std::nullopt;
  return frame.subspan(vorn::kOffsetPayload, frame.size() - VORN_FRAME_OVERHEAD);
}

}  // namespace

std::vector<std::string> SettingsWatch::on_reply(std::span<const std::uint8_t> reply, const std::string& who) {
  const auto payload = intact_payload(reply);
  if (!payload || reply.size() < 3) return {};
  const auto& p = *payload;
  std::vector<std::string> lines;
  const auto ms = [](std::uint32_t t) { return fmt::format("{} ms", t); };
  switch (reply[2]) {
    case CMD_SET_INTEGRATION_TIME: {
      if (p.size() < TIME_BYTES) break;
      const std::uint32_t time = read_be32(p.first<4>());
      lines.push_back(fmt::format("{} set the integration time to {} ms{}", who, time, was(known_.time_ms, time, ms)));
      known_.time_ms = time;
      break;
    }
    case CMD_SET_DATA_TYPE: {
      if (p.size() < DATA_TYPE_SETTING_BYTES) break;
      const std::uint8_t type = p[0] & DATA_TYPE_MASK;
      const std::uint8_t block = p[4];
      std::string before;
      if (known_.data_type && known_.block_length) {
        before = *known_.data_type == type && *known_.block_length == block
                     ? " (unchanged)"
                     : fmt::format(" (was {}, block {})", type_name(*known_.data_type), *known_.block_length);
      }
      lines.push_back(fmt::format("{} set the data type to {}, block {}{}", who, type_name(type), block, before));
      known_.data_type = type;
      known_.block_length = block;
      break;
    }
    case CMD_SHUTTER_OPEN:
    case CMD_SHUTTER_CLOSE: {
      if (p.empty() || (p[0] != 1 && p[0] != 2)) break;
      const bool open = reply[2] == CMD_SHUTTER_OPEN;
      auto& known = known_.shutter_open[p[0] - 1];
      lines.push_back(fmt::format("{} {} shutter {}{}", who, open ? "opened" : "closed", p[0],
                                  was(known, open, shutter_word)));
      known = open;
      break;
    }
    case CMD_START_EXPOSURE_ADJUST:
      lines.push_back(fmt::format("{} started the automatic exposure (no frames until it ends)", who));
      adjustment_started_by_ = who;
      break;
    case CMD_GET_INTEGRATION_TIME:
      // During an adjustment the time it reached is told with the frame after it.
      if (p.size() >= TIME_BYTES && !adjustment_started_by_) known_.time_ms = read_be32(p.first<4>());
      break;
    case CMD_GET_DATA_TYPE:
      if (!p.empty()) known_.data_type = p[0] & DATA_TYPE_MASK;
      break;
    case CMD_REQUEST_FRAME_WITH_STATE:
      if (p.size() >= STATE_BLOCK_BYTES) lines = on_state(p.first(STATE_BLOCK_BYTES));
      break;
    default: break;
  }
  return lines;
}

// Changes that no acknowledged request explains.
std::vector<std::string> SettingsWatch::on_state(std::span<const std::uint8_t> bytes) {
  const auto state = decode_acquisition_state(bytes.first<STATE_BLOCK_BYTES>());
  if (!state) return {};
  std::vector<std::string> lines;
  if (known_.frames_received && state->frames_received < *known_.frames_received) {
    lines.push_back("the instrument restarted (its frame count began again): it runs with its power-up settings");
  }
  const auto note = [&](std::string what) {
    lines.push_back(fmt::format("the instrument now reports {}, set by no program through this server", what));
  };
  // The instrument serves no frame while it adjusts: this one comes after the adjustment's end.
  const auto adjusted_by = std::exchange(adjustment_started_by_, std::nullopt);
  if (known_.time_ms && *known_.time_ms != state->integration_time_ms) {
    if (adjusted_by) {
      lines.push_back(fmt::format("the automatic exposure that {} started set the integration time to {} ms (was {} ms)",
                                  *adjusted_by, state->integration_time_ms, *known_.time_ms));
    } else {
      note(fmt::format("an integration time of {} ms (was {} ms)", state->integration_time_ms, *known_.time_ms));
    }
  }
  if ((known_.data_type && *known_.data_type != state->data_type) ||
      (known_.block_length && *known_.block_length != state->block_length)) {
    note(fmt::format("data type {}, block {}", type_name(state->data_type), state->block_length));
  }
  for (int n = 0; n < 2; ++n) {
    const bool open = (state->shutters & (1u << n)) != 0;
    if (known_.shutter_open[n] && *known_.shutter_open[n] != open) {
      note(fmt::format("shutter {} {}", n + 1, shutter_word(open)));
    }
    known_.shutter_open[n] = open;
  }
  known_.time_ms = state->integration_time_ms;
  known_.data_type = state->data_type;
  known_.block_length = state->block_length;
  known_.frames_received = state->frames_received;
  return lines;
}

}  // namespace instrument::serve
