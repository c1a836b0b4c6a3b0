// The board's event queue: actions scheduled at virtual times, run in time
// order (ties in the order they were scheduled), so every run is deterministic.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <unordered_map>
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
    const Key key{when < now_ ? now_ : when, id};
    events_.emplace(key, std::move(action));
    index_.emplace(id, key.when);
    return id;
  }
  Id after(Picoseconds delay, Action action) { return at(now_ + delay, std::move(action)); }

  // Drops a scheduled action; false when it has run or was never scheduled.
  bool cancel(Id id) {
    const auto it = index_.find(id);
    if (it == index_.end()) return false;
    events_.erase(Key{it->second, id});
    index_.erase(it);
    return true;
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
      index_.erase(node.key().id);
      node.mapped()();
    }
    if (until > now_) now_ = until;
  }

  std::size_t pending() const { return events_.size(); }

  // The queue's clock, for a CoreClock that must read the time of the action
  // being run.
  const Picoseconds* now_address() const { return &now_; }

 private:
  struct Key {
    Picoseconds when;
    Id id;
    bool operator<(const Key& o) const { return when != o.when ? when < o.when : id < o.id; }
  };
  std::map<Key, Action> events_;
  std::unordered_map<Id, Picoseconds> index_;  // when each pending action is due
  Picoseconds now_ = 0;
  Id next_id_ = 1;
};

}  // namespace emu
