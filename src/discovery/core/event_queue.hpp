#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <vector>

#include "discovery/core/events.hpp"
#include "discovery/core/instance.hpp"

namespace discovery::core {

// The browse events still to be delivered: each instance at most once in the queue, in the order
// its first undelivered change happened; the event is derived from its delivery state when
// polled, so a burst of changes to one instance gives one event (or a removal then an add when it
// went and came back).
class EventQueue {
 public:
  void push(Instance* instance);
  // The next event. Instances that leave the queue are appended to *left, the event's own last.
  // An instance whose add or update `waits` stays queued in its place, and those behind it go
  // first.
  template <typename Waits>
  std::optional<BrowseEvent> poll(std::vector<Instance*>* left, Waits&& waits) {
    for (std::size_t i = 0; i < queue_.size();) {
      Instance* in = queue_[i];
      const bool shows =
          in->delivery == Delivery::add_pending || in->delivery == Delivery::update_pending;
      if (shows && waits(*in)) {
        ++i;
        continue;
      }
      std::optional<BrowseEvent> event = in->take_event();
      if (!event || in->delivery != Delivery::add_pending) {  // it stays first for its add
        queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(i));
        in->unmark_queued();
        left->push_back(in);
      }
      if (event) {
        return event;
      }
    }
    return std::nullopt;
  }
  std::size_t size() const { return queue_.size(); }

 private:
  std::deque<Instance*> queue_;
};

}  // namespace discovery::core
