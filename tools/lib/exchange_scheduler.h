// Which program's request goes on the instrument's line next, and whose reply
// the bytes that come back are. No I/O here: the link server feeds it requests
// and line bytes with the time, writes what it hands out, and passes replies
// on; tests drive it with a clock of their own.
//
// Rules:
// - One exchange at a time: a request goes out when the one before has been
//   answered, or, to keep the line busy, once the header of its last reply
//   has come (the instrument answers in order, so nothing else can come first).
// - Programs take turns, one request each (round robin); a program's own
//   requests keep their order. A program whose output is backed up is skipped.
// - An exchange ends when its replies have come (each is handed over as it
//   arrives, a damaged one too: its asker sees what the line did) or at its
//   timeout (ExchangePlan). A frame that is not a reply the exchange waits
//   for is handed to nobody.
// - A reply that comes after its exchange ended must not become another
//   program's. After an exchange that timed out (or was answered damaged, which
//   may have been noise that looked like its header), no request goes out until the
//   line has been quiet for the settle time, and a late frame then goes to
//   nobody. The instrument may hold an unanswered frame request much longer
//   (during an exposure adjustment) and serves one such request of a kind for
//   any number of them; so the first later exchange that waits for a reply of
//   a kind that went unanswered is sent only on an idle line and followed by a
//   settle time, which takes the second reply if the held one and the new one
//   were both sent.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "exchange_plan.h"
#include "request_framer.h"

namespace instrument::serve {

using ClientId = std::uint64_t;

enum class ExchangeOutcome {
  kAnswered,      // every reply came intact
  kUnanswered,    // the timeout passed first
  kDamagedReply,  // a reply came damaged (CRC) and was handed over as it came
  kLinkLost,      // the instrument's link broke
};

class ExchangeListener {
 public:
  virtual ~ExchangeListener() = default;
  // A reply frame for `client`'s `request`, exactly as the line carried it.
  // The client may have gone meanwhile.
  virtual void deliver(ClientId client, const RequestFrame& request, std::span<const std::uint8_t> reply) = 0;
  virtual void exchange_ended(ClientId client, const RequestFrame& request, ExchangeOutcome outcome) = 0;
  // Line bytes that answered no exchange; `late_for` when they were an intact
  // reply to an exchange of that client that had ended.
  virtual void dropped(std::size_t bytes, std::optional<ClientId> late_for) = 0;
};

struct SchedulerLimits {
  std::size_t queued_per_client = 16;
  Clock::duration margin = std::chrono::milliseconds(100);  // see ExchangePlan
  Clock::duration longest_settle = std::chrono::seconds(1);  // a line that never goes quiet
};

class ExchangeScheduler {
 public:
  ExchangeScheduler(SchedulerLimits limits, ExchangeListener& listener);
  ExchangeScheduler(const ExchangeScheduler&) = delete;
  ExchangeScheduler& operator=(const ExchangeScheduler&) = delete;

  void add_client(ClientId client);
  // Its queued requests are dropped; an exchange of it under way runs to its
  // end (its reply then goes to nobody), so the line stays in step.
  void remove_client(ClientId client);
  bool has_room(ClientId client) const;
  // Whether a request of it is queued or under way.
  bool has_work(ClientId client) const;
  void enqueue(ClientId client, RequestFrame request);  // only when has_room
  // A client that cannot take output now is passed over until it can.
  void set_ready(ClientId client, bool ready);

  struct Outgoing {
    ClientId client;
    std::vector<std::uint8_t> bytes;
  };
  // The request to write on the instrument's link now, if the line is free.
  std::optional<Outgoing> next_request(Clock::time_point now);
  void on_line_bytes(std::span<const std::uint8_t> bytes, Clock::time_point now);
  // Ends the exchanges whose time has passed, and a settle time that is over.
  void on_time(Clock::time_point now);
  // When on_time has something to do next.
  std::optional<Clock::time_point> next_wake() const;
  // Everything under way or queued is given up.
  void link_lost();

  Clock::duration settle_quiet() const { return kFirmwareTurn + limits_.margin; }
  bool busy() const { return !in_flight_.empty(); }

 private:
  struct Exchange {
    ClientId client;
    RequestFrame request;
    std::vector<ExpectedReply> awaiting;
    Clock::duration timeout;
    std::optional<Clock::time_point> deadline;  // set once it is the one being answered
    bool reply_begun = false;       // the header of the reply it waits for next has come
    bool last_reply_begun = false;
    bool settle_after = false;
  };
  struct ClientQueue {
    ClientId id;
    std::deque<RequestFrame> requests;
    bool ready = true;
  };
  // A reply the instrument may still send for an exchange that ended without it.
  struct Orphan {
    ClientId client;
    ExpectedReply reply;
    bool covered = false;  // a later exchange waits for this kind, and settles after it
  };

  class LineScanner {
   public:
    struct Wanted {
      std::uint8_t command;
      std::uint16_t min_length, max_length;
    };
    enum class Kind { kNothing, kHeaderOnly, kFrame };
    struct Found {
      Kind kind = Kind::kNothing;
      std::size_t wanted = 0;  // index into the wanted list
      std::vector<std::uint8_t> frame;
      bool intact = false;
      std::size_t dropped = 0;  // bytes given up in front of it
    };
    void append(std::span<const std::uint8_t> bytes);
    Found next(std::span<const Wanted> wanted);
    void clear();

   private:
    void consume(std::size_t count);
    std::vector<std::uint8_t> bytes_;
    std::size_t head_ = 0;
  };

  ClientQueue* find(ClientId client);
  const ClientQueue* find(ClientId client) const;
  bool line_free_for_next() const;
  bool settling(Clock::time_point now);
  void finish_head(ExchangeOutcome outcome, Clock::time_point now);
  void take_frame(const LineScanner::Found& found, bool for_head, std::size_t index, Clock::time_point now);
  void note_reply_begun(std::size_t index, std::size_t frame_bytes, Clock::time_point now);
  void add_orphan(ClientId client, const ExpectedReply& reply);

  SchedulerLimits limits_;
  ExchangeListener& listener_;
  std::vector<ClientQueue> clients_;  // in turn order
  std::size_t turn_ = 0;              // index of the client whose turn comes next
  std::deque<Exchange> in_flight_;    // the one being answered first; at most one more
  std::vector<Orphan> orphans_;       // one per reply command
  LineScanner scanner_;
  std::optional<Clock::time_point> settling_since_;
  Clock::time_point last_line_byte_{};
};

}  // namespace instrument::serve
