// The browse events still to be delivered, in order.
#include "discovery/core/event_queue.hpp"

namespace discovery::core {

void EventQueue::push(Instance* instance) {
  if (instance->mark_queued()) {
    instance->queue_place = ++queued_;
    ready_.emplace(instance->queue_place, instance);
    return;
  }
  recheck(instance);  // its delivery state changed: what it tells may no longer wait
}

void EventQueue::recheck(Instance* instance) {
  if (instance->queued && instance->held_until != TimePoint::min()) {
    release(instance);
  }
}

EventQueue::Places::iterator EventQueue::hold(Places::iterator it, TimePoint until) {
  Instance* in = it->second;
  in->held_until = until;
  held_.emplace(std::pair{until, in->queue_place}, in);
  return ready_.erase(it);
}

void EventQueue::release(Instance* instance) {
  held_.erase({instance->held_until, instance->queue_place});
  instance->held_until = TimePoint::min();
  ready_.emplace(instance->queue_place, instance);
}

void EventQueue::release_due(TimePoint now) {
  while (!held_.empty() && held_.begin()->first.first <= now) {
    release(held_.begin()->second);
  }
}

}  // namespace discovery::core
