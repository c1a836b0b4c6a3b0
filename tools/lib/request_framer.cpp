#include "request_framer.h"

#include <algorithm>
#include <array>

namespace instrument::serve {

void RequestFramer::feed(std::span<const std::uint8_t> bytes, Clock::time_point now) {
  if (bytes.empty()) return;
  if (last_arrival_ && now - *last_arrival_ > kQuietTime) stale_ = buffered();
  last_arrival_ = now;
  // Consumed bytes leave the front by moving an index; they are compacted away
  // only now and then, so a run of headers costs no copy per header.
  if (head_ > 0 && head_ >= buffer_.size() / 2) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::optional<RequestFrame> RequestFramer::next() {
  for (;;) {
    skip_to_header();
    const std::span<const std::uint8_t> bytes = pending();
    if (bytes.empty()) return std::nullopt;
    if (bytes.size() >= vorn::kOffsetPayload) {
      const std::size_t declared = vorn::declared_payload_length(bytes.data());
      if (declared > kMaxPayloadBytes) {
        drop_up_to_next_header();
        continue;
      }
      const std::size_t frame_bytes = declared + VORN_FRAME_OVERHEAD;
      if (bytes.size() >= frame_bytes) {
        std::array<std::uint8_t, kWindowBytes> payload{};
        std::uint8_t command = 0;
        const std::int32_t length = VORN_STM32_Protocol_Unpack(
            bytes.data(), static_cast<std::uint16_t>(frame_bytes), &command, payload.data());
        // An empty payload decodes, but the instrument never acts on it.
        if (length <= 0) {
          drop_up_to_next_header();
          continue;
        }
        RequestFrame request;
        request.bytes.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(frame_bytes));
        request.command = command;
        request.payload.assign(payload.begin(), payload.begin() + length);
        head_ += frame_bytes;
        stale_ -= std::min(stale_, frame_bytes);
        return request;
      }
    }
    // Unfinished. Its head came before a pause and more bytes after it: the
    // rest of it is not coming, and those bytes may be the next request.
    if (stale_ == 0) return std::nullopt;
    drop_up_to_next_header();
  }
}

// Leaves the buffer starting at 55 AA, or at a last byte 55 that may begin one.
void RequestFramer::skip_to_header() {
  const std::span<const std::uint8_t> bytes = pending();
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (bytes[at] == VORN_HEADER_0 && (at + 1 == bytes.size() || bytes[at + 1] == VORN_HEADER_1)) break;
    ++at;
  }
  consume(at);
}

// The frame at the start cannot be one: its bytes up to the next header go
// (that header may sit inside it, as when a frame was cut short).
void RequestFramer::drop_up_to_next_header() { consume(1); }

void RequestFramer::consume(std::size_t count) {
  count = std::min(count, buffered());
  head_ += count;
  stale_ -= std::min(stale_, count);
  discarded_ += count;
}

}  // namespace instrument::serve
