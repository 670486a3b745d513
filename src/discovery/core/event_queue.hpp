#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "discovery/core/clock.hpp"
#include "discovery/core/events.hpp"
#include "discovery/core/instance.hpp"

namespace discovery::core {

// The browse events still to be delivered: each instance at most once in the queue, in the order
// its first undelivered change happened; the event is derived from its delivery state when
// polled, so a burst of changes to one instance gives one event (or a removal then an add when it
// went and came back).
//
// An add or update whose instance waits (for its IPv4 address, or for its attempt while a resolve
// of it would wait) is held aside, keeping its place, until the time its wait ends or until its
// instance is settled again (recheck), whichever comes first; then it is looked at again in its
// place. So a poll costs a logarithmic share of what is queued however many wait, not a walk over
// all of them.
class EventQueue {
 public:
  void push(Instance* instance);
  // The instance was settled: what its event waits for may have changed, so a held one is looked
  // at again in its place.
  void recheck(Instance* instance);
  // The next event at `now`. Instances that leave the queue are appended to *left, the event's
  // own last. `waits_until` gives the time until which an instance's add or update waits (at or
  // before `now`: it does not wait); such an instance stays queued in its place, and those
  // behind it go first. Its inputs change only when the instance is settled (recheck).
  template <typename WaitsUntil>
  std::optional<BrowseEvent> poll(std::vector<Instance*>* left, TimePoint now,
                                  WaitsUntil&& waits_until) {
    release_due(now);
    for (auto it = ready_.begin(); it != ready_.end();) {
      Instance* in = it->second;
      const bool shows =
          in->delivery == Delivery::add_pending || in->delivery == Delivery::update_pending;
      if (shows) {
        const TimePoint until = waits_until(*in);
        if (now < until) {
          it = hold(it, until);
          continue;
        }
      }
      std::optional<BrowseEvent> event = in->take_event();
      if (!event || in->delivery != Delivery::add_pending) {  // it stays first for its add
        it = ready_.erase(it);
        in->unmark_queued();
        left->push_back(in);
      }
      if (event) {
        return event;
      }
    }
    return std::nullopt;
  }
  std::size_t size() const { return ready_.size() + held_.size(); }

 private:
  using Places = std::map<std::uint64_t, Instance*>;
  // Moves a ready instance aside until `until`; the next ready one.
  Places::iterator hold(Places::iterator it, TimePoint until);
  // Held instances whose wait ended by `now` are ready again, in their places.
  void release_due(TimePoint now);
  void release(Instance* instance);

  Places ready_;  // by place: the order they were queued in
  std::map<std::pair<TimePoint, std::uint64_t>, Instance*> held_;  // by the end of their wait
  std::uint64_t queued_ = 0;                                       // places given so far
};

}  // namespace discovery::core
