// The instances: their names, what they need and where they are asked about, their delivery
// state, and the browse event each has to tell.
#include "discovery/core/instance.hpp"

#include <algorithm>

namespace discovery::core {

bool instance_name_from_text(std::string_view type, std::string_view name, wire::Name* out) {
  auto strip = [](std::string_view t) {
    return !t.empty() && t.back() == '.' ? t.substr(0, t.size() - 1) : t;
  };
  const std::string_view t = strip(type);
  const std::string_view n = strip(name);
  wire::Name type_name;
  // With type "_http._tcp.local" (16 characters) and name "Room.2._http._tcp.local" (23), the dot
  // at index 6 ends the label "Room.2". The size test comes first, so the index cannot wrap below
  // zero.
  if (!t.empty() && n.size() > t.size() + 1 && n[n.size() - t.size() - 1] == '.' &&
      wire::ascii_iequals(t, n.substr(n.size() - t.size())) &&
      wire::Name::from_dotted(t, &type_name)) {
    wire::Name whole;
    // A label that append_label refuses falls through to the plain dotted reading below; *out is
    // untouched until the whole name is built.
    if (whole.append_label(n.substr(0, n.size() - t.size() - 1)) && whole.append(type_name)) {
      *out = std::move(whole);
      return true;
    }
  }
  return wire::Name::from_dotted(name, out);
}

Need need_of(const Instance& in) {
  if (in.interest) {
    return in.last_info ? Need::listed : Need::incomplete;
  }
  if (in.wanted && in.present && in.last_info) {
    return Need::listed;  // its add, with this record, is on its way to the client
  }
  if (!in.present) {
    return Need::none;
  }
  return in.last_info ? Need::unclaimed : Need::incomplete;
}

wire::ResourceRecord ptr_record(const Instance& in) {
  wire::ResourceRecord ptr;
  ptr.name = in.type_name;
  ptr.type = wire::RrType::PTR;
  ptr.data = wire::PtrData{in.name};
  return ptr;
}

bool Instance::holds_ptr_on(std::uint32_t index) const {
  return std::find(ptr_interfaces.begin(), ptr_interfaces.end(), index) != ptr_interfaces.end();
}

void Instance::ptr_cached(std::uint32_t index, TimePoint now) {
  ptr_interfaces.push_back(index);
  ptr_heard(index, now);
}

void Instance::ptr_heard(std::uint32_t index, TimePoint now) {
  ptr_interface = index;
  last_ptr_seen = now;
  resolution.heard();
}

void Instance::ptr_uncached(std::uint32_t index) {
  auto pos = std::find(ptr_interfaces.begin(), ptr_interfaces.end(), index);
  // Only one entry goes, so an interface entered for two records still counts as holding a PTR
  // until the second one leaves.
  if (pos != ptr_interfaces.end()) {
    ptr_interfaces.erase(pos);
  }
}

void Instance::browsed_as(const std::string& browsed_type, const wire::Name& browsed_type_name) {
  if (!known()) {
    type = browsed_type;
    type_name = browsed_type_name;
  }
}

bool Instance::take_interest() {
  const bool new_interest = !interest;
  interest = true;
  return new_interest;
}

// To be called only when the instance was absent: for one already shown, appeared() takes the call
// as gone and back, and a removal and an add would be told.
bool Instance::become_present() {
  present = true;
  missed_polls = 0;
  return appeared();
}

bool Instance::become_absent() {
  present = false;
  return vanished();
}

void Instance::completed(ServiceInfo&& info) {
  was_complete = true;
  // incomplete() clears was_complete but leaves this record, so a later removal can still carry
  // it.
  last_info = std::move(info);
}

bool Instance::mark_dirty() {
  if (dirty) {
    return false;
  }
  dirty = true;
  return true;
}

bool Instance::mark_erase_candidate() {
  // One that is not erasable yet stays unmarked, so it can be proposed again once its event or its
  // pending resolves are gone.
  if (!erasable() || erase_candidate) {
    return false;
  }
  erase_candidate = true;
  return true;
}

bool Instance::mark_queued() {
  if (queued) {
    return false;
  }
  queued = true;
  return true;
}

bool wanted_again(const InstanceTable& instances, const wire::ResourceRecord& rr, TimePoint now) {
  if (rr.type != wire::RrType::PTR) {
    return false;
  }
  const Instance* in = instances.find(std::get<wire::PtrData>(rr.data).target);
  return in != nullptr && in->present &&
         in->resolution.asking(now, in->followed(), in->was_complete);
}

bool Instance::appeared() {
  switch (delivery) {
    case Delivery::unseen:
      delivery = Delivery::add_pending;
      return true;
    case Delivery::shown:
    case Delivery::update_pending:
    case Delivery::removal_pending:
      // The listener still holds the earlier add, so a return is told as a removal and then an
      // add: shown, vanished() gives removal_pending, appeared() gives cycle_pending, and two
      // take_event() calls tell both.
      delivery = Delivery::cycle_pending;
      return true;
    case Delivery::add_pending:
    case Delivery::cycle_pending:
      return true;
  }
  return false;
}

bool Instance::vanished() {
  switch (delivery) {
    case Delivery::add_pending:  // never told: nothing to tell
      // The instance may still sit in the event queue; EventQueue::poll then gets no event from it
      // and lets it go.
      delivery = Delivery::unseen;
      return false;
    case Delivery::shown:
    case Delivery::update_pending:
    case Delivery::cycle_pending:
      // From cycle_pending this drops the add that was to follow, leaving one removal to tell.
      delivery = Delivery::removal_pending;
      return true;
    case Delivery::unseen:
    case Delivery::removal_pending:
      return delivery == Delivery::removal_pending;
  }
  return false;
}

bool Instance::content_changed() {
  // In the other pending states the change is absorbed: an add not yet told needs no update after
  // it, and a removal stays a removal.
  if (delivery == Delivery::shown) {
    delivery = Delivery::update_pending;
  }
  return delivery != Delivery::unseen;
}

Instance* InstanceTable::find(const wire::Name& name) const {
  auto it = instances_.find(name);
  return it == instances_.end() ? nullptr : it->second.get();
}

Instance* InstanceTable::make(const wire::Name& name, std::string_view type) {
  auto& slot = instances_[name];
  if (!slot) {
    slot = std::make_unique<Instance>();
    slot->name = name;
    slot->resolution.owner = slot.get();
    slot->resolution.order = ++made_;
    slot->type = std::string(type);
    wire::Name::from_dotted(type, &slot->type_name);
  }
  return slot.get();
}

void InstanceTable::erase(Instance* instance) {
  const wire::Name name = instance->name;  // the key must outlive the node
  instances_.erase(name);
}

void InstanceTable::link_host(Instance* instance, const wire::Name& target) {
  hosts_[target].push_back(instance);
}

void InstanceTable::srv_cached(const wire::ResourceRecord& rr) {
  if (rr.type == wire::RrType::SRV) {
    // An SRV record whose instance is not in the table links nothing, and make() does not catch up
    // on it.
    if (Instance* in = find(rr.name)) {
      link_host(in, std::get<wire::SrvData>(rr.data).target);
    }
  }
}

void InstanceTable::srv_uncached(const wire::ResourceRecord& rr) {
  if (rr.type == wire::RrType::SRV) {
    // Has to run while the instance is still in the table. Once it is erased, find() gives null,
    // which matches no entry, and the host would keep a pointer to the dropped instance.
    unlink_host(find(rr.name), std::get<wire::SrvData>(rr.data).target);
  }
}

void InstanceTable::unlink_host(Instance* instance, const wire::Name& target) {
  auto it = hosts_.find(target);
  if (it == hosts_.end()) {
    return;
  }
  auto& owners = it->second;
  auto pos = std::find(owners.begin(), owners.end(), instance);
  if (pos != owners.end()) {
    owners.erase(pos);
  }
  if (owners.empty()) {
    // Queued before the erase, so `target` is still alive here even if it refers to the map's own
    // key. The host may be linked again before orphans() is worked through; has_host() tells.
    orphan_hosts_.push_back(target);
    hosts_.erase(it);
  }
}

std::optional<BrowseEvent> Instance::take_event() {
  BrowseEvent event;
  event.type = type;
  event.name = name.to_dotted();
  switch (delivery) {
    case Delivery::removal_pending:
    case Delivery::cycle_pending:
      event.kind = EventKind::removed;
      // What the listener was last handed, else the last complete record: a service it never
      // resolved (another maker's, or one without the prefix) may carry a listed MAC.
      event.record = offered ? std::move(offered) : last_info;
      // Moving out of an optional leaves it engaged, so without this reset the next removal would
      // take the emptied record instead of last_info.
      offered.reset();
      // A cycle takes two calls: this one tells the removal and leaves add_pending, for which
      // EventQueue::poll keeps the instance in its place, and the next one tells the add.
      delivery = delivery == Delivery::cycle_pending ? Delivery::add_pending : Delivery::unseen;
      return event;
    case Delivery::add_pending:
      // Adds and updates leave here with event.record empty; only a removal fills it in this
      // method.
      delivery = Delivery::shown;
      event.kind = EventKind::added;
      return event;
    case Delivery::update_pending:
      delivery = Delivery::shown;
      event.kind = EventKind::updated;
      return event;
    case Delivery::unseen:
    case Delivery::shown:
      break;
  }
  return std::nullopt;
}

}  // namespace discovery::core
