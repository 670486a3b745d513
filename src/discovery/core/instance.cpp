// Deriving browse events from an instance's state.
#include "discovery/core/instance.hpp"

namespace discovery::core {

void EventQueue::push(Instance* instance) {
  if (!instance->queued) {
    instance->queued = true;
    queue_.push_back(instance);
  }
}

std::optional<BrowseEvent> EventQueue::poll(std::vector<Instance*>* left) {
  while (!queue_.empty()) {
    Instance* in = queue_.front();
    BrowseEvent event;
    event.type = in->type;
    event.name = in->name.to_dotted();
    if (in->known && (!in->present || in->cycled)) {
      event.kind = EventKind::removed;
      event.last_known = std::move(in->handed);
      in->handed.reset();
      in->known = false;
      in->cycled = false;
      in->changed = false;
      if (!in->present) {  // otherwise it stays first in line for its add
        queue_.pop_front();
        in->queued = false;
        left->push_back(in);
      }
      return event;
    }
    queue_.pop_front();
    in->queued = false;
    left->push_back(in);
    if (!in->known && in->present) {
      in->known = true;
      in->changed = false;
      event.kind = EventKind::added;
      return event;
    }
    if (in->known && in->present && in->changed) {
      in->changed = false;
      event.kind = EventKind::updated;
      return event;
    }
  }
  return std::nullopt;
}

}  // namespace discovery::core
