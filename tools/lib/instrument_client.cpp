#include "instrument_client.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "VORN_Method.h"
#include "reply_reader.h"

namespace instrument {
namespace {

constexpr std::array<std::uint8_t, 1> NO_ARGUMENT = {FILLER_BYTE};

std::array<std::uint8_t, 4> big_endian(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
          static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

std::vector<std::uint8_t> pack_request(std::uint8_t command, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> frame(payload.size() + VORN_FRAME_OVERHEAD);
  // Requests are at most a few bytes, far inside the codec's 16-bit length.
  VORN_Protocol_Pack(command, static_cast<std::uint16_t>(payload.size()), payload.data(), frame.data());
  return frame;
}

bool all_silent(const std::vector<AttemptOutcome>& attempts) {
  return std::all_of(attempts.begin(), attempts.end(), [](AttemptOutcome o) { return o == AttemptOutcome::Silence; });
}

Frame decode_frame(std::span<const std::uint8_t> bytes) {
  Frame frame;
  frame.received_at = std::chrono::system_clock::now();
  for (std::size_t i = 0; i < PIXEL_COUNT; ++i) {
    frame.values[i] = static_cast<std::uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  }
  return frame;
}

// What an attempt met that brought no intact reply, and in a few words.
std::pair<AttemptOutcome, std::string> unanswered_outcome(const ReplyReader& reader, ReplyReader::Status status) {
  if (status == ReplyReader::Status::Corrupt) return {AttemptOutcome::Garbled, "a reply with a wrong CRC"};
  if (reader.bytes_seen() == 0) return {AttemptOutcome::Silence, "nothing"};
  return {reader.saw_foreign_frame() ? AttemptOutcome::Foreign : AttemptOutcome::Garbled, reader.describe_other_bytes()};
}

Result<StateFrame> decode_state_frame(std::span<const std::uint8_t> bytes) {
  const auto state = decode_acquisition_state(bytes.first<STATE_BLOCK_BYTES>());
  if (!state) {
    return Error{ErrorKind::UnexpectedReply,
                 fmt::format("the instrument's state block has layout {}, this tool reads layout {}", bytes[0],
                             STATE_LAYOUT)};
  }
  return StateFrame{decode_frame(bytes.subspan(STATE_BLOCK_BYTES)), *state};
}

bool any_of_outcome(const std::vector<AttemptOutcome>& attempts, AttemptOutcome wanted) {
  return std::find(attempts.begin(), attempts.end(), wanted) != attempts.end();
}

}  // namespace

std::string_view attempt_outcome_name(AttemptOutcome outcome) {
  switch (outcome) {
    case AttemptOutcome::Reply: return "reply";
    case AttemptOutcome::Silence: return "no reply";
    case AttemptOutcome::Garbled: return "damaged reply";
    case AttemptOutcome::Foreign: return "wrong frame";
    case AttemptOutcome::EchoDiffers: return "echo differs";
  }
  return "?";
}

Result<Client> Client::open(std::string_view where, RetryPolicy policy) {
  auto link = Link::open(where);
  if (!link) return link.error();
  return Client(std::move(link).value(), policy);
}

Client::Client(Link link, RetryPolicy policy) : link_(std::move(link)), policy_(policy) {}

bool is_whole_block(const AcquisitionState& state) {
  const bool block_type = state.data_type == DATA_TYPE_AVERAGE || state.data_type == DATA_TYPE_AVERAGE_SMOOTHED;
  // After a change of block length the buffer can still hold a block begun at the old
  // length: only a block that its newest frame completed is whole.
  return block_type && state.block_length >= 1 && state.block_fill == state.block_length &&
         state.sequence == state.block_completed_at;
}

std::optional<AcquisitionState> decode_acquisition_state(std::span<const std::uint8_t, STATE_BLOCK_BYTES> bytes) {
  if (bytes[0] != STATE_LAYOUT) return std::nullopt;
  AcquisitionState state{};
  state.layout = bytes[0];
  state.data_type = bytes[1];
  state.mode = bytes[2];
  state.shutters = bytes[3];
  state.block_length = bytes[4];
  state.block_fill = bytes[5];
  state.sequence = read_be32(bytes.subspan<8, 4>());
  state.block_completed_at = read_be32(bytes.subspan<12, 4>());
  state.integration_time_ms = read_be32(bytes.subspan<16, 4>());
  state.frames_received = read_be32(bytes.subspan<20, 4>());
  return state;
}

std::optional<HealthCounters> decode_health_counters(std::span<const std::uint8_t> payload) {
  if (payload.size() < HEALTH_REPORT_HEADER_BYTES || payload[0] != HEALTH_REPORT_LAYOUT) return std::nullopt;
  const std::size_t count = payload[1];
  if (payload.size() != HEALTH_REPORT_HEADER_BYTES + 4 * count) return std::nullopt;
  HealthCounters counters;
  for (std::size_t i = 0; i < count; ++i)
    counters.values.push_back(read_be32(payload.subspan(HEALTH_REPORT_HEADER_BYTES + 4 * i).first<4>()));
  return counters;
}

Result<std::vector<std::uint8_t>> Client::exchange(std::uint8_t command, std::span<const std::uint8_t> request,
                                                   std::uint16_t reply_length, std::span<const std::uint8_t> echo) {
  return exchange(command, request, reply_length, reply_length, echo);
}

Result<std::vector<std::uint8_t>> Client::exchange(std::uint8_t command, std::span<const std::uint8_t> request,
                                                   std::uint16_t min_length, std::uint16_t max_length,
                                                   std::span<const std::uint8_t> echo) {
  end_pipeline();
  last_call_ = CallReport{command, {}};
  const auto frame = pack_request(command, request);
  std::string detail;
  for (int attempt = 0; attempt <= std::max(policy_.retries, 0); ++attempt) {
    // What is still in the input belongs to an attempt already given up on.
    link_.discard_input();
    const auto deadline = Clock::now() + policy_.reply_timeout;
    if (auto sent = link_.write_all(frame, deadline); !sent) return refusal_or(sent.error());

    ReplyReader reader(command, min_length, max_length);
    auto read = read_reply(reader, deadline);
    if (!read) return read.error();
    const auto status = read.value();

    if (status == ReplyReader::Status::Complete) {
      const auto payload = reader.payload();
      const bool echoed = echo.empty() || std::equal(echo.begin(), echo.end(), payload.begin(), payload.end());
      if (echoed) {
        last_call_.attempts.push_back(AttemptOutcome::Reply);
        return std::vector<std::uint8_t>(payload.begin(), payload.end());
      }
      last_call_.attempts.push_back(AttemptOutcome::EchoDiffers);
      detail = fmt::format("the reply repeated {:02X} instead of {:02X}", fmt::join(payload, " "), fmt::join(echo, " "));
      continue;
    }
    const auto [outcome, what] = unanswered_outcome(reader, status);
    last_call_.attempts.push_back(outcome);
    detail = what;
  }
  return failure(detail);
}

// The deadline is checked after every chunk too: a peer that sends without
// pause never lets the input run dry.
Result<ReplyReader::Status> Client::read_reply(ReplyReader& reader, Clock::time_point deadline) {
  std::array<std::uint8_t, 2048> chunk{};
  auto status = ReplyReader::Status::Incomplete;
  while (status == ReplyReader::Status::Incomplete) {
    auto got = link_.read_some(chunk, deadline);
    if (!got) return refusal_or(got.error());
    if (got.value() == 0) break;
    const auto bytes = std::span(chunk).first(got.value());
    note_first_bytes(bytes);
    status = reader.feed(bytes);
    if (status == ReplyReader::Status::Incomplete && busy_line_seen()) {
      return refusal_or(Error{ErrorKind::LinkFailure, "busy"});
    }
    if (Clock::now() >= deadline) break;
  }
  if (status == ReplyReader::Status::Complete) replied_ = true;
  return status;
}

void Client::note_first_bytes(std::span<const std::uint8_t> bytes) {
  if (replied_) return;
  const std::size_t room = BUSY_LINE.size() - std::min(first_bytes_.size(), BUSY_LINE.size());
  first_bytes_.append(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(room, bytes.size())));
}

bool Client::busy_line_seen() const { return !replied_ && first_bytes_.starts_with(BUSY_LINE); }

// The virtual instrument serves one TCP client at a time: it tells a second
// one so in a line of text and closes. A link that closes before it has ever
// replied means the same.
Error Client::refusal_or(Error error) const {
  if (replied_ || !link_.is_socket() || error.kind != ErrorKind::LinkFailure) return error;
  const std::string what =
      busy_line_seen() ? fmt::format("{} said \"{}\"", link_.description(), BUSY_LINE.substr(0, BUSY_LINE.size() - 1))
                       : error.message + " before any reply";
  return Error{ErrorKind::LinkFailure,
               fmt::format("another client holds the instrument ({}); end that client or wait until it is done", what)};
}

Error Client::failure(const std::string& last_detail) const {
  const auto& attempts = last_call_.attempts;
  const auto name = command_name(last_call_.command);
  if (all_silent(attempts)) {
    return Error{ErrorKind::NoReply, fmt::format("no reply to {} after {} attempt{} ({} ms each)", name, attempts.size(),
                                                 attempts.size() == 1 ? "" : "s", policy_.reply_timeout.count())};
  }
  std::vector<std::string_view> names;
  for (auto outcome : attempts) names.push_back(attempt_outcome_name(outcome));
  const bool unexpected =
      any_of_outcome(attempts, AttemptOutcome::Foreign) || any_of_outcome(attempts, AttemptOutcome::EchoDiffers);
  return Error{unexpected ? ErrorKind::UnexpectedReply : ErrorKind::CorruptReply,
               fmt::format("no intact reply to {} after {} attempts ({}); last received: {}", name, attempts.size(),
                           fmt::join(names, ", "), last_detail)};
}

Result<std::string> Client::identity() {
  auto reply = exchange(CMD_GET_IDENTITY, NO_ARGUMENT, IDENTITY_BYTES);
  if (!reply) return reply.error();
  return std::string(reply.value().begin(), reply.value().end());
}

Result<std::uint32_t> Client::integration_time_ms() {
  auto reply = exchange(CMD_GET_INTEGRATION_TIME, NO_ARGUMENT, TIME_BYTES);
  if (!reply) return reply.error();
  return read_be32(std::span(reply.value()).first<4>());
}

Result<void> Client::set_integration_time_ms(std::uint32_t milliseconds) {
  if (milliseconds == 0 || milliseconds > MAX_INTEGRATION_TIME_MS) {
    return Error{ErrorKind::InvalidArgument,
                 fmt::format("integration time {} ms is outside 1 to {} ms", milliseconds, MAX_INTEGRATION_TIME_MS)};
  }
  const auto payload = big_endian(milliseconds);
  auto reply = exchange(CMD_SET_INTEGRATION_TIME, payload, TIME_BYTES, payload);
  if (!reply) return reply.error();
  return {};
}

Result<void> Client::start_exposure_adjust() {
  auto reply = exchange(CMD_START_EXPOSURE_ADJUST, NO_ARGUMENT, ECHO_BYTE, NO_ARGUMENT);
  if (!reply) return reply.error();
  return {};
}

Result<std::uint32_t> Client::auto_expose(std::chrono::milliseconds max_wait, std::chrono::milliseconds poll) {
  if (auto started = start_exposure_adjust(); !started) return started.error();
  if (auto measuring = await_measurement(poll, max_wait); !measuring) return measuring.error();
  return integration_time_ms();
}

// While it adjusts, the instrument holds frame requests (it answers others
// when a step's wait ends); the first frame it serves marks the return to
// measurement. The request is repeated every `poll`, while the
// reply is listened for all along, so a frame slow to arrive is not lost.
Result<void> Client::await_measurement(std::chrono::milliseconds poll, std::chrono::milliseconds max_wait) {
  end_pipeline();
  last_call_ = CallReport{CMD_REQUEST_FRAME, {}};
  const auto request = pack_request(CMD_REQUEST_FRAME, NO_ARGUMENT);
  const auto give_up = Clock::now() + max_wait;
  ReplyReader reader(CMD_REQUEST_FRAME, FRAME_PAYLOAD_BYTES);
  link_.discard_input();
  while (Clock::now() < give_up) {
    const auto resend = std::min(Clock::now() + poll, give_up);
    if (auto sent = link_.write_all(request, resend); !sent) return refusal_or(sent.error());
    auto read = read_reply(reader, resend);
    if (!read) return read.error();
    if (read.value() == ReplyReader::Status::Complete) {
      last_call_.attempts.push_back(AttemptOutcome::Reply);
      return {};
    }
    last_call_.attempts.push_back(read.value() == ReplyReader::Status::Corrupt ? AttemptOutcome::Garbled
                                                                                : AttemptOutcome::Silence);
    if (read.value() == ReplyReader::Status::Corrupt) reader = ReplyReader(CMD_REQUEST_FRAME, FRAME_PAYLOAD_BYTES);
  }
  return Error{ErrorKind::NoResult,
               fmt::format("the exposure adjustment did not end within {} ms; the instrument is still adjusting "
                           "and serves no frames until it ends on its own (at most {} steps of about 1 s each): "
                           "wait and ask again, or set a time outside {} to {} ms, which ends it at its next step",
                           max_wait.count(), MAX_ADJUSTABLE_TIME_MS - MIN_ADJUSTABLE_TIME_MS + 1,
                           MIN_ADJUSTABLE_TIME_MS, MAX_ADJUSTABLE_TIME_MS)};
}

Result<float> Client::temperature_c() {
  auto reply = exchange(CMD_GET_TEMPERATURE, NO_ARGUMENT, TEMPERATURE_BYTES);
  if (!reply) return reply.error();
  return std::bit_cast<float>(read_be32(std::span(reply.value()).first<4>()));
}

Result<void> Client::open_shutter(Shutter shutter) {
  const std::array<std::uint8_t, 1> payload = {static_cast<std::uint8_t>(shutter)};
  auto reply = exchange(CMD_SHUTTER_OPEN, payload, ECHO_BYTE, payload);
  if (!reply) return reply.error();
  return {};
}

Result<void> Client::close_shutter(Shutter shutter) {
  const std::array<std::uint8_t, 1> payload = {static_cast<std::uint8_t>(shutter)};
  auto reply = exchange(CMD_SHUTTER_CLOSE, payload, ECHO_BYTE, payload);
  if (!reply) return reply.error();
  return {};
}

Result<void> Client::set_data_type(DataType type, std::uint8_t block_length) {
  const auto code = static_cast<std::uint8_t>(type);
  if (code >= DATA_TYPE_COUNT) {
    return Error{ErrorKind::InvalidArgument, fmt::format("data type {} does not exist (0 to {})", code, DATA_TYPE_COUNT - 1)};
  }
  // Byte 0 is stored whole, so bit 7 (a frame request) stays clear here:
  // request_frame() asks for frames.
  const std::array<std::uint8_t, DATA_TYPE_SETTING_BYTES> payload = {code, 0, 0, 0, block_length};
  auto reply = exchange(CMD_SET_DATA_TYPE, payload, DATA_TYPE_SETTING_BYTES, payload);
  if (!reply) return reply.error();
  return {};
}

Result<DataType> Client::data_type() {
  auto reply = exchange(CMD_GET_DATA_TYPE, NO_ARGUMENT, DATA_TYPE_BYTES);
  if (!reply) return reply.error();
  return static_cast<DataType>(reply.value()[0]);
}

Result<Frame> Client::request_frame() {
  auto reply = exchange(CMD_REQUEST_FRAME, NO_ARGUMENT, FRAME_PAYLOAD_BYTES);
  if (!reply) return reply.error();
  return decode_frame(reply.value());
}

Result<StateFrame> Client::request_frame_with_state() {
  auto reply = exchange(CMD_REQUEST_FRAME_WITH_STATE, NO_ARGUMENT, FRAME_WITH_STATE_BYTES);
  if (!reply) return reply.error();
  return decode_state_frame(reply.value());
}

Result<StateFrame> Client::pipelined_frame_with_state(std::size_t depth) {
  last_call_ = CallReport{CMD_REQUEST_FRAME_WITH_STATE, {}};
  const auto request = pack_request(CMD_REQUEST_FRAME_WITH_STATE, NO_ARGUMENT);
  std::string detail;
  for (int attempt = 0; attempt <= std::max(policy_.retries, 0); ++attempt) {
    for (; owed_replies_ < std::max<std::size_t>(depth, 1); ++owed_replies_) {
      if (auto sent = link_.write_all(request, Clock::now() + policy_.reply_timeout); !sent) {
        return refusal_or(sent.error());
      }
    }
    // The last owed reply waits for the ones before it to cross the line.
    const auto deadline = Clock::now() + policy_.reply_timeout +
                          static_cast<std::int64_t>(owed_replies_) * kFrameWithStateLineTime;
    ReplyReader reader(CMD_REQUEST_FRAME_WITH_STATE, FRAME_WITH_STATE_BYTES);
    auto read = read_pipelined_reply(reader, deadline);
    if (!read) return read.error();
    if (read.value() == ReplyReader::Status::Complete) {
      last_call_.attempts.push_back(AttemptOutcome::Reply);
      return decode_state_frame(reader.payload());
    }
    const auto [outcome, what] = unanswered_outcome(reader, read.value());
    last_call_.attempts.push_back(outcome);
    detail = what;
    // What was owed is lost (or beyond use): ask anew on a quiet line.
    owed_replies_ = 0;
    received_ahead_.clear();
    link_.discard_input();
  }
  return failure(detail);
}

// The bytes received ahead come first: they may hold the reply whole.
Result<ReplyReader::Status> Client::read_pipelined_reply(ReplyReader& reader, Clock::time_point deadline) {
  auto status = ReplyReader::Status::Incomplete;
  if (!received_ahead_.empty()) {
    status = reader.feed(std::exchange(received_ahead_, {}));
  }
  if (status != ReplyReader::Status::Complete) {
    auto read = read_reply(reader, deadline);
    if (!read) return read.error();
    status = read.value();
  }
  if (status == ReplyReader::Status::Complete) {
    replied_ = true;
    --owed_replies_;
    received_ahead_.assign(reader.after_reply().begin(), reader.after_reply().end());
  }
  return status;
}

void Client::end_pipeline() {
  if (owed_replies_ == 0) return;
  const auto deadline = Clock::now() + policy_.reply_timeout +
                        static_cast<std::int64_t>(owed_replies_) * kFrameWithStateLineTime;
  while (owed_replies_ > 0 && Clock::now() < deadline) {
    ReplyReader reader(CMD_REQUEST_FRAME_WITH_STATE, FRAME_WITH_STATE_BYTES);
    auto read = read_pipelined_reply(reader, deadline);
    if (!read || read.value() != ReplyReader::Status::Complete) break;
  }
  owed_replies_ = 0;
  received_ahead_.clear();
}

Result<HealthCounters> Client::health_counters() {
  auto reply = exchange(CMD_GET_HEALTH_COUNTERS, NO_ARGUMENT, MIN_HEALTH_BYTES, MAX_HEALTH_BYTES, {});
  if (!reply) return reply.error();
  auto counters = decode_health_counters(reply.value());
  if (!counters) {
    return Error{ErrorKind::UnexpectedReply,
                 fmt::format("the instrument's health counters have layout {} and {} bytes; this tool reads layout {}",
                             reply.value()[0], reply.value().size(), HEALTH_REPORT_LAYOUT)};
  }
  return *counters;
}

Result<std::string> Client::firmware_version() {
  auto reply = exchange(CMD_GET_FIRMWARE_VERSION, NO_ARGUMENT, MIN_VERSION_BYTES, MAX_VERSION_BYTES, {});
  if (!reply) return reply.error();
  const auto& bytes = reply.value();
  return escape_unprintable(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace instrument
