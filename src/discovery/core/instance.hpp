#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "discovery/core/querier.hpp"
#include "discovery/service_info.hpp"
#include "discovery/wire/name.hpp"

namespace discovery::core {

// One service instance, however many interfaces and families it was seen on.
struct Instance {
  wire::Name name;  // as first received
  std::string type;
  wire::Name type_name;

  // Presence: the interfaces whose caches hold a PTR record pointing at it (one entry per record).
  std::vector<std::uint32_t> ptr_interfaces;
  std::uint32_t ptr_interface = 0;  // where a PTR was last received
  TimePoint last_ptr_seen{};
  // The interface its SRV, TXT and addresses are taken from, never a mix of several (0: none).
  std::uint32_t source = 0;
  int missed_polls = 0;  // one-shot mode: polls in a row that did not bring its PTR

  // What the listener has been told, and what it has not been told yet.
  bool known = false;    // an added was delivered and no removed since
  bool present = false;  // has a PTR now
  bool changed = false;  // content changed since the last delivery
  bool cycled = false;   // went away and came back since the last delivery
  bool queued = false;   // in the event queue

  // The record as last seen.
  std::optional<ServiceInfo> last_info;  // last complete record
  // The record last handed to a resolve: what the listener knows, so what a removal must find.
  std::optional<ServiceInfo> handed;
  bool was_complete = false;
  bool had_srv = false;
  bool had_address = false;
  wire::Name last_target;
  bool loss = false;        // one of its SRV or address records expired since it was last settled
  bool unanswered = false;  // ... and had not been said goodbye to or replaced
  bool dirty = false;
  bool erase_candidate = false;

  // The resolution attempt: starts with the PTR (or the first resolve of an unknown name).
  bool attempt = false;
  TimePoint attempt_deadline{};
  TimePoint next_query{};
  Duration query_interval{};
  TimePoint learnt_at{};  // when a new SRV, TXT or address was last learnt
  std::vector<ResolveId> pending;

  bool has_ptr() const { return !ptr_interfaces.empty(); }
  bool attempt_running(TimePoint now) const { return attempt && now < attempt_deadline; }
  // Its missing records are asked for during the attempt, and after it for as long as it is
  // present and incomplete.
  bool asking(TimePoint now) const {
    return attempt && !was_complete && (now < attempt_deadline || present);
  }
  bool gave_up(TimePoint now) const { return attempt && now >= attempt_deadline; }
  bool erasable() const { return !present && !known && !queued && pending.empty(); }
};

// The browse events still to be delivered: each instance at most once in the queue, in the order
// its first undelivered change happened; the event is derived from its state when polled, so a
// burst of changes to one instance gives one event (or a removal then an add when it went and
// came back).
class EventQueue {
 public:
  void push(Instance* instance);
  // The next event. Instances that leave the queue are appended to *left.
  std::optional<BrowseEvent> poll(std::vector<Instance*>* left);
  std::size_t size() const { return queue_.size(); }

 private:
  std::deque<Instance*> queue_;
};

}  // namespace discovery::core
