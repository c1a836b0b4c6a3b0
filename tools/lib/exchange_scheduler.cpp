#include "exchange_scheduler.h"

#include <algorithm>

#include "VORN_Method.h"
#include "protocol.h"

namespace instrument::serve {
namespace {

bool echo_matches(const ExpectedReply& reply, std::span<const std::uint8_t> frame) {
  if (reply.echo.empty()) return true;
  const auto payload = frame.subspan(vorn::kOffsetPayload, frame.size() - VORN_FRAME_OVERHEAD);
  return std::equal(payload.begin(), payload.end(), reply.echo.begin(), reply.echo.end());
}

}  // namespace

// ---------------------------------------------------------------------------
// Line scanner: frames with a wanted header, whatever comes around them
// ---------------------------------------------------------------------------
void ExchangeScheduler::LineScanner::append(std::span<const std::uint8_t> bytes) {
  if (head_ > 0 && head_ >= bytes_.size() / 2) {
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

void ExchangeScheduler::LineScanner::clear() {
  bytes_.clear();
  head_ = 0;
}

void ExchangeScheduler::LineScanner::consume(std::size_t count) { head_ = std::min(head_ + count, bytes_.size()); }

// Only headers of a wanted command and length count: the line may carry noise,
// the tail of a frame whose head was lost, or a frame nobody waits for, and
// their bytes (a data frame's payload included) can look like a header. The
// instrument always sends the computed CRC, so the EE EE bypass that a request
// may use does not make a reply intact.
ExchangeScheduler::LineScanner::Found ExchangeScheduler::LineScanner::next(std::span<const Wanted> wanted) {
  const std::span<const std::uint8_t> bytes = std::span(bytes_).subspan(head_);
  Found found;
  std::size_t at = 0;
  for (; at < bytes.size(); ++at) {
    if (bytes[at] != VORN_HEADER_0) continue;
    if (at + vorn::kOffsetPayload > bytes.size()) break;  // may be a header still coming
    if (!vorn::starts_with_header(&bytes[at])) continue;
    const std::uint8_t command = bytes[at + vorn::kOffsetCommand];
    const std::uint16_t length = vorn::declared_payload_length(&bytes[at]);
    const auto match = std::find_if(wanted.begin(), wanted.end(), [&](const Wanted& w) {
      return w.command == command && length >= w.min_length && length <= w.max_length;
    });
    if (match == wanted.end()) continue;
    found.wanted = static_cast<std::size_t>(match - wanted.begin());
    found.dropped = at;
    const std::size_t frame_bytes = std::size_t{length} + VORN_FRAME_OVERHEAD;
    if (bytes.size() - at < frame_bytes) {
      found.kind = Kind::kHeaderOnly;
      consume(at);
      return found;
    }
    const auto frame = bytes.subspan(at, frame_bytes);
    found.kind = Kind::kFrame;
    found.frame.assign(frame.begin(), frame.end());
    found.intact = carries_computed_crc(frame);
    // A damaged one may hide the real frame among its bytes: only its first byte goes.
    consume(at + (found.intact ? frame_bytes : 1));
    return found;
  }
  found.dropped = at;
  consume(at);
  return found;
}

// ---------------------------------------------------------------------------
// Scheduler
// ---------------------------------------------------------------------------
ExchangeScheduler::ExchangeScheduler(SchedulerLimits limits, ExchangeListener& listener)
    : limits_(limits), listener_(listener) {}

void ExchangeScheduler::add_client(ClientId client) {
  if (find(client) == nullptr) clients_.push_back(ClientQueue{client, {}, true});
}

void ExchangeScheduler::remove_client(ClientId client) {
  const auto it = std::find_if(clients_.begin(), clients_.end(), [&](const ClientQueue& c) { return c.id == client; });
  if (it == clients_.end()) return;
  const auto index = static_cast<std::size_t>(it - clients_.begin());
  clients_.erase(it);
  if (turn_ > index) --turn_;
  if (turn_ >= clients_.size()) turn_ = 0;
}

ExchangeScheduler::ClientQueue* ExchangeScheduler::find(ClientId client) {
  const auto it = std::find_if(clients_.begin(), clients_.end(), [&](const ClientQueue& c) { return c.id == client; });
  return it == clients_.end() ? nullptr : &*it;
}

const ExchangeScheduler::ClientQueue* ExchangeScheduler::find(ClientId client) const {
  return const_cast<ExchangeScheduler*>(this)->find(client);
}

bool ExchangeScheduler::has_room(ClientId client) const {
  const auto* queue = find(client);
  return queue != nullptr && queue->requests.size() < limits_.queued_per_client;
}

bool ExchangeScheduler::has_work(ClientId client) const {
  const auto* queue = find(client);
  if (queue != nullptr && !queue->requests.empty()) return true;
  return std::any_of(in_flight_.begin(), in_flight_.end(), [&](const Exchange& e) { return e.client == client; });
}

void ExchangeScheduler::enqueue(ClientId client, RequestFrame request) {
  if (auto* queue = find(client)) queue->requests.push_back(std::move(request));
}

void ExchangeScheduler::set_ready(ClientId client, bool ready) {
  if (auto* queue = find(client)) queue->ready = ready;
}

bool ExchangeScheduler::line_free_for_next() const {
  if (in_flight_.empty()) return true;
  if (in_flight_.size() >= 2) return false;
  const Exchange& head = in_flight_.front();
  return head.awaiting.size() == 1 && head.last_reply_begun && !head.settle_after;
}

bool ExchangeScheduler::settling(Clock::time_point now) {
  if (!settling_since_) return false;
  const auto quiet_since = std::max(*settling_since_, last_line_byte_);
  if (now - quiet_since < settle_quiet() && now - *settling_since_ < limits_.longest_settle) return true;
  settling_since_.reset();
  std::erase_if(orphans_, [](const Orphan& orphan) { return orphan.covered; });
  return false;
}

std::optional<ExchangeScheduler::Outgoing> ExchangeScheduler::next_request(Clock::time_point now) {
  if (settling(now) || !line_free_for_next() || clients_.empty()) return std::nullopt;
  for (std::size_t k = 0; k < clients_.size(); ++k) {
    const std::size_t index = (turn_ + k) % clients_.size();
    ClientQueue& queue = clients_[index];
    if (!queue.ready || queue.requests.empty()) continue;

    ExchangePlan plan = plan_exchange(queue.requests.front(), limits_.margin);
    const auto held = [&](const Orphan& orphan) {
      return std::any_of(plan.replies.begin(), plan.replies.end(),
                         [&](const ExpectedReply& reply) { return reply.command == orphan.reply.command; });
    };
    const bool settle_after = std::any_of(orphans_.begin(), orphans_.end(), held);
    // Its reply could be confused with a held one: only on an idle line.
    if (settle_after && !in_flight_.empty()) return std::nullopt;
    for (auto& orphan : orphans_) orphan.covered = orphan.covered || held(orphan);

    Exchange exchange{queue.id, std::move(queue.requests.front()), std::move(plan.replies), plan.timeout,
                      std::nullopt, false, false, settle_after};
    queue.requests.pop_front();
    turn_ = (index + 1) % clients_.size();
    if (in_flight_.empty()) exchange.deadline = now + exchange.timeout;
    in_flight_.push_back(std::move(exchange));
    return Outgoing{queue.id, in_flight_.back().request.bytes};
  }
  return std::nullopt;
}

void ExchangeScheduler::on_line_bytes(std::span<const std::uint8_t> bytes, Clock::time_point now) {
  if (bytes.empty()) return;
  last_line_byte_ = now;
  scanner_.append(bytes);
  for (;;) {
    // What the exchange being answered waits for comes first, then the
    // replies still owed to ended exchanges.
    std::vector<LineScanner::Wanted> wanted;
    const std::size_t head_count = in_flight_.empty() ? 0 : in_flight_.front().awaiting.size();
    if (head_count > 0) {
      for (const auto& reply : in_flight_.front().awaiting) {
        wanted.push_back({reply.command, reply.min_length, reply.max_length});
      }
    }
    for (const auto& orphan : orphans_) {
      wanted.push_back({orphan.reply.command, orphan.reply.min_length, orphan.reply.max_length});
    }
    const auto found = scanner_.next(wanted);
    if (found.dropped > 0) listener_.dropped(found.dropped, std::nullopt);
    if (found.kind == LineScanner::Kind::kNothing) return;
    const bool for_head = found.wanted < head_count;
    if (found.kind == LineScanner::Kind::kHeaderOnly) {
      if (for_head) {
        const auto& reply = in_flight_.front().awaiting[found.wanted];
        note_reply_begun(found.wanted, std::size_t{reply.max_length} + VORN_FRAME_OVERHEAD, now);
      }
      return;
    }
    take_frame(found, for_head, for_head ? found.wanted : found.wanted - head_count, now);
  }
}

// A reply under way is let finish, however late it began, within its line
// time from its header on: bytes that trickle in after it do not hold the
// line any longer.
void ExchangeScheduler::note_reply_begun(std::size_t index, std::size_t frame_bytes, Clock::time_point now) {
  Exchange& head = in_flight_.front();
  if (head.awaiting.size() == 1 && index == 0) head.last_reply_begun = true;
  if (head.reply_begun) return;
  head.reply_begun = true;
  const auto finish_by = now + line_time(frame_bytes) + limits_.margin;
  if (head.deadline && *head.deadline < finish_by) head.deadline = finish_by;
}

void ExchangeScheduler::take_frame(const LineScanner::Found& found, bool for_head, std::size_t index,
                                   Clock::time_point now) {
  if (!for_head) {
    const Orphan orphan = orphans_[index];
    orphans_.erase(orphans_.begin() + static_cast<std::ptrdiff_t>(index));
    listener_.dropped(found.frame.size(), found.intact ? std::optional(orphan.client) : std::nullopt);
    return;
  }
  Exchange& head = in_flight_.front();
  // The reply came, damaged: its asker sees what the line did, and the
  // exchange is over (a request behind it may already be on the line).
  if (!found.intact) {
    listener_.deliver(head.client, head.request, found.frame);
    finish_head(ExchangeOutcome::kDamagedReply, now);
    return;
  }
  if (!echo_matches(head.awaiting[index], found.frame)) {
    listener_.dropped(found.frame.size(), std::nullopt);  // the echo of another request
    return;
  }
  listener_.deliver(head.client, head.request, found.frame);
  head.awaiting.erase(head.awaiting.begin() + static_cast<std::ptrdiff_t>(index));
  head.reply_begun = false;
  head.last_reply_begun = false;
  if (head.awaiting.empty()) finish_head(ExchangeOutcome::kAnswered, now);
}

void ExchangeScheduler::add_orphan(ClientId client, const ExpectedReply& reply) {
  std::erase_if(orphans_, [&](const Orphan& orphan) { return orphan.reply.command == reply.command; });
  orphans_.push_back(Orphan{client, reply, false});
}

void ExchangeScheduler::finish_head(ExchangeOutcome outcome, Clock::time_point now) {
  Exchange done = std::move(in_flight_.front());
  in_flight_.pop_front();
  for (const auto& reply : done.awaiting) add_orphan(done.client, reply);
  listener_.exchange_ended(done.client, done.request, outcome);
  if (outcome != ExchangeOutcome::kAnswered || done.settle_after) settling_since_ = now;
  if (!in_flight_.empty()) in_flight_.front().deadline = now + in_flight_.front().timeout;
}

void ExchangeScheduler::on_time(Clock::time_point now) {
  while (!in_flight_.empty() && in_flight_.front().deadline && now >= *in_flight_.front().deadline) {
    finish_head(ExchangeOutcome::kUnanswered, now);
  }
  (void)settling(now);
}

std::optional<Clock::time_point> ExchangeScheduler::next_wake() const {
  std::optional<Clock::time_point> wake;
  const auto consider = [&](Clock::time_point t) { wake = wake ? std::min(*wake, t) : t; };
  if (!in_flight_.empty() && in_flight_.front().deadline) consider(*in_flight_.front().deadline);
  if (settling_since_) {
    consider(std::min(std::max(*settling_since_, last_line_byte_) + settle_quiet(),
                      *settling_since_ + limits_.longest_settle));
  }
  return wake;
}

void ExchangeScheduler::link_lost() {
  while (!in_flight_.empty()) {
    Exchange done = std::move(in_flight_.front());
    in_flight_.pop_front();
    listener_.exchange_ended(done.client, done.request, ExchangeOutcome::kLinkLost);
  }
  for (auto& queue : clients_) queue.requests.clear();
  orphans_.clear();
  scanner_.clear();
  settling_since_.reset();
}

}  // namespace instrument::serve
