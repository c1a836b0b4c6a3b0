// The board's event queue: actions scheduled at virtual times, run in time
// order (ties in the order they were scheduled), so every run is deterministic.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>

#include "virtual_time.h"

namespace emu {

class EventQueue {
 public:
  using Id = std::uint64_t;
  using Action = std::function<void()>;

  EventQueue() = default;
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  Picoseconds now() const { return now_; }

  // Schedules `action` at `when` (a time in the past runs at the next run_until).
  Id at(Picoseconds when, Action action) {
    const Id id = next_id_++;
    events_.emplace(Key{when < now_ ? now_ : when, id}, std::move(action));
    return id;
  }
  Id after(Picoseconds delay, Action action) { return at(now_ + delay, std::move(action)); }

  // Drops a scheduled action; false when it has run or was never scheduled.
  bool cancel(Id id) {
    for (auto it = events_.begin(); it != events_.end(); ++it) {
      if (it->first.id == id) {
        events_.erase(it);
        return true;
      }
    }
    return false;
  }

  std::optional<Picoseconds> next_time() const {
    if (events_.empty()) return std::nullopt;
    return events_.begin()->first.when;
  }

  // Runs every action due at or before `until`, each at its own time, then
  // leaves the clock at `until`. Actions may schedule further actions.
  void run_until(Picoseconds until) {
    while (!events_.empty() && events_.begin()->first.when <= until) {
      auto node = events_.extract(events_.begin());
      now_ = node.key().when;
      node.mapped()();
    }
    if (until > now_) now_ = until;
  }

  std::size_t pending() const { return events_.size(); }

 private:
  struct Key {
    Picoseconds when;
    Id id;
    bool operator<(const Key& o) const { return when != o.when ? when < o.when : id < o.id; }
  };
  std::map<Key, Action> events_;
  Picoseconds now_ = 0;
  Id next_id_ = 1;
};

}  // namespace emu
