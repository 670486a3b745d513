// The browse events still to be delivered, in order.
#include "discovery/core/event_queue.hpp"

namespace discovery::core {

void EventQueue::push(Instance* instance) {
  if (instance->mark_queued()) {
    queue_.push_back(instance);
  }
}

}  // namespace discovery::core
