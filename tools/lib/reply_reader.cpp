#include "reply_reader.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "VORN_Method.h"
#include "protocol.h"

namespace instrument {
namespace {

// Nothing the instrument sends is longer than a data frame; more than this
// without the reply is noise, and only the tail can still begin a frame.
constexpr std::size_t RETAINED_BYTES = 8192;

bool header_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  return at + 1 < bytes.size() && vorn::starts_with_header(&bytes[at]);
}

struct ForeignFrame {
  std::uint8_t command;
  std::size_t payload_length;
};

// First intact frame anywhere in the bytes, whatever it carries. Only lengths
// the instrument sends are worth a CRC: a false header in noise may declare
// up to 65535 bytes.
std::optional<ForeignFrame> first_intact_frame(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> scratch(FRAME_WITH_STATE_BYTES);
  for (std::size_t at = 0; at + VORN_FRAME_OVERHEAD <= bytes.size(); ++at) {
    if (!header_at(bytes, at) || vorn::declared_payload_length(&bytes[at]) > FRAME_WITH_STATE_BYTES) continue;
    const auto available = static_cast<std::uint16_t>(std::min<std::size_t>(bytes.size() - at, UINT16_MAX));
    std::uint8_t command = 0;
    const std::int32_t length = VORN_STM32_Protocol_Unpack(&bytes[at], available, &command, scratch.data());
    if (length >= 0) return ForeignFrame{bytes[at + 2], static_cast<std::size_t>(length)};
  }
  return std::nullopt;
}

}  // namespace

ReplyReader::ReplyReader(std::uint8_t command, std::uint16_t payload_length)
    : ReplyReader(command, payload_length, payload_length) {}

ReplyReader::ReplyReader(std::uint8_t command, std::uint16_t min_length, std::uint16_t max_length)
    : command_(command), min_length_(min_length), max_length_(max_length) {}

ReplyReader::Status ReplyReader::feed(std::span<const std::uint8_t> bytes) {
  bytes_seen_ += bytes.size();
  received_.insert(received_.end(), bytes.begin(), bytes.end());
  const Status status = scan();
  if (status == Status::Incomplete && received_.size() > RETAINED_BYTES) {
    const std::size_t keep = std::size_t{max_length_} + VORN_FRAME_OVERHEAD;
    received_.erase(received_.begin(), received_.end() - static_cast<std::ptrdiff_t>(std::min(keep, received_.size())));
  }
  return status;
}

ReplyReader::Status ReplyReader::scan() {
  bool corrupt = false;
  for (std::size_t at = 0; at + vorn::kOffsetPayload <= received_.size(); ++at) {
    if (!header_at(received_, at) || received_[at + vorn::kOffsetCommand] != command_) continue;
    const std::uint16_t length = vorn::declared_payload_length(&received_[at]);
    if (length < min_length_ || length > max_length_) continue;
    const std::size_t frame_bytes = std::size_t{length} + VORN_FRAME_OVERHEAD;
    if (received_.size() - at < frame_bytes) return Status::Incomplete;
    const auto frame = std::span(received_).subspan(at, frame_bytes);
    if (carries_computed_crc(frame)) {
      const auto payload = frame.subspan(vorn::kOffsetPayload, length);
      payload_.assign(payload.begin(), payload.end());
      reply_end_ = at + frame_bytes;
      return Status::Complete;
    }
    corrupt = true;
  }
  return corrupt ? Status::Corrupt : Status::Incomplete;
}

bool ReplyReader::saw_foreign_frame() const { return first_intact_frame(received_).has_value(); }

std::string ReplyReader::describe_other_bytes() const {
  if (bytes_seen_ == 0) return "nothing";
  if (const auto frame = first_intact_frame(received_)) {
    const auto expected = min_length_ == max_length_ ? fmt::format("{}", max_length_)
                                                     : fmt::format("{} to {}", min_length_, max_length_);
    return fmt::format("a frame with command 0x{:02X} and {} payload byte{} (expected 0x{:02X} with {})",
                       frame->command, frame->payload_length, frame->payload_length == 1 ? "" : "s", command_,
                       expected);
  }
  bool any_header = false;
  for (std::size_t at = 0; at + 1 < received_.size(); ++at) any_header = any_header || header_at(received_, at);
  return fmt::format("{} byte{} {}", bytes_seen_, bytes_seen_ == 1 ? "" : "s",
                     any_header ? "with no intact frame" : "without a frame header");
}

}  // namespace instrument
