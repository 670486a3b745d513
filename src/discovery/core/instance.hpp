#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "discovery/core/cache.hpp"
#include "discovery/core/clock.hpp"
#include "discovery/core/events.hpp"
#include "discovery/core/presence.hpp"
#include "discovery/core/resolution.hpp"
#include "discovery/service_info.hpp"
#include "discovery/wire/message.hpp"
#include "discovery/wire/name.hpp"

namespace discovery::core {

// What the listener knows of an instance, and what it is still to be told.
enum class Delivery : std::uint8_t {
  unseen,           // nothing told (or its removal was told), nothing pending
  add_pending,      // present, its added is queued
  shown,            // added told, nothing pending
  update_pending,   // shown, and its content changed since
  removal_pending,  // shown, and it has gone since
  cycle_pending,    // shown, and it went and came back since: removed, then added
};

// One service instance, however many interfaces and families it was seen on.
struct Instance {
  wire::Name name;  // as first received
  std::string type;
  wire::Name type_name;

  // Presence: the interfaces whose caches hold a PTR record pointing at it (one entry per record).
  std::vector<std::uint32_t> ptr_interfaces;
  std::uint32_t ptr_interface = 0;  // where a PTR was last received
  TimePoint last_ptr_seen{};
  int missed_polls = 0;  // one-shot polls in a row that did not bring its PTR
  bool present = false;  // had a PTR when last settled
  // The interface its SRV, TXT and addresses are taken from, never a mix of several (0: none).
  std::uint32_t source = 0;

  Delivery delivery = Delivery::unseen;
  // A client resolved it (or waits for it), for as long as the instance exists here: only then
  // are its records ranked as needed and maintained (RFC 6762 §5.2), and its missing records
  // asked for after the first attempt.
  bool interest = false;
  // The browse's client wants it (its name passes the client's test): it is resolved from its
  // first sighting on. Any other instance costs no question until a client resolves it.
  bool wanted = false;

  // The record as last seen.
  std::optional<ServiceInfo> last_info;  // last complete record
  // The record last handed out, in an add or update event or to a resolve: what the listener may
  // know, so what its removal carries (a newer change merged into the removal was never shown).
  std::optional<ServiceInfo> offered;
  bool was_complete = false;
  // Complete without an IPv4 address on a link that carries IPv4: shown only from this time on,
  // unless an IPv4 address comes first (epoch: no such wait).
  TimePoint v4_wait_until{};
  // Whether it is lost: presence's own record of it (presence.hpp).
  Presence presence;

  Resolution resolution;

  // Book-keeping of the querier's passes and indexes.
  bool dirty = false;
  bool erase_candidate = false;
  bool queued = false;            // in the event queue (perhaps with nothing left to tell)
  std::uint64_t queue_place = 0;  // its place there, while queued
  TimePoint held_until = TimePoint::min();  // held aside there until then (min: not held)

  bool has_ptr() const { return !ptr_interfaces.empty(); }
  // A cache on this interface holds a PTR record of it.
  bool holds_ptr_on(std::uint32_t index) const;
  // Questions about it go to the interfaces that hold its PTR: the other links do not have it (or
  // have another device of the same name). One resolved by name only, without a PTR, is asked
  // about everywhere.
  bool asked_on(std::uint32_t index) const { return !has_ptr() || holds_ptr_on(index); }
  // Its resolution goes on asking after the first attempt while it is incomplete.
  bool followed() const { return present && interest; }
  // An added was told and no removed since.
  bool known() const { return delivery != Delivery::unseen && delivery != Delivery::add_pending; }
  // An add or update is still to be told (after a removal, for a cycle).
  bool shows_pending() const {
    return delivery == Delivery::add_pending || delivery == Delivery::update_pending ||
           delivery == Delivery::cycle_pending;
  }
  // Its add or update is held back until then: the client wants it, it is incomplete, and its
  // attempt still runs, so a resolve of it would wait (its resolution decides, see holds_event).
  // min: not held.
  TimePoint event_held_until() const {
    return resolution.holds_event && resolution.attempt ? resolution.deadline : TimePoint::min();
  }
  bool erasable() const {
    return !present && delivery == Delivery::unseen && !queued && resolution.pending.empty();
  }

  // Its resolution's place in the schedule, after it or what it depends on changed.
  void reschedule(ResolutionSchedule& schedule, TimePoint now) {
    schedule.reschedule(resolution, now, followed(), was_complete);
  }

  // Delivery transitions; each returns true when the instance now has something to tell.
  bool appeared();
  bool vanished();
  bool content_changed();
  // The event it has to tell, its delivery state moved on; nothing when its change was undone
  // before delivery.
  std::optional<BrowseEvent> take_event();

  // Its other state changes. Its fields are written only by these (its presence by presence's
  // functions, its resolution by resolution's), however public they are to read.
  // A PTR record of it entered link `index`'s cache now, or one cached there was heard again.
  void ptr_cached(std::uint32_t index, TimePoint now);
  void ptr_heard(std::uint32_t index, TimePoint now);
  // A PTR record of it left link `index`'s cache.
  void ptr_uncached(std::uint32_t index);
  // A browse of this type saw it: events carry the type as browsed, however a resolve spelled it
  // (kept once an add was told).
  void browsed_as(const std::string& browsed_type, const wire::Name& browsed_type_name);
  // The browse's client wants it.
  void mark_wanted() { wanted = true; }
  // A client resolves it (or its event was handed to a client that wants it): true when no
  // client had before.
  bool take_interest();
  // Its records are taken from this link.
  void set_source(std::uint32_t link) { source = link; }
  // Settled with a PTR after none, or without one after having one: the delivery transition's
  // result.
  bool become_present();
  bool become_absent();
  // Settled complete with this record, or incomplete.
  void completed(ServiceInfo&& info);
  void incomplete() { was_complete = false; }
  // This record was handed out (an event, a resolve).
  void offer(const std::optional<ServiceInfo>& info) { offered = info; }
  void offer(const ServiceInfo& info) { offered = info; }
  // A one-shot poll of its type did not bring its PTR: the misses in a row; or it did.
  int missed_poll() { return ++missed_polls; }
  void poll_answered() { missed_polls = 0; }
  // Its wait for an IPv4 address is set until this time, or ended.
  void wait_for_v4(TimePoint until) { v4_wait_until = until; }
  void end_v4_wait() { v4_wait_until = TimePoint{}; }
  // The querier's book-keeping: whether it is in the list of instances to settle, of candidates
  // to drop, in the event queue. Each mark_ returns true when it was not marked.
  bool mark_dirty();
  void settling() { dirty = false; }
  bool mark_erase_candidate();
  void unmark_erase_candidate() { erase_candidate = false; }
  bool mark_queued();
  void unmark_queued() { queued = false; }
};

// How much an instance needs its records: one a client resolved (or waits for) keeps them once it
// has been complete (so a stream of names that never complete cannot pin the cache), and so does
// one present and complete that the browse's client wants, whose add may still be waiting to be
// taken; one that is present and not yet complete, or that a client waits for without it ever
// having been complete, keeps them until room is needed; one that was complete but that no client
// wants goes before that; any other not at all.
Need need_of(const Instance& in);

// The instance's PTR record, as a cache keys it.
wire::ResourceRecord ptr_record(const Instance& in);

// An instance name as events give it: "<label>.<type>", where the label is taken whole (it may
// hold dots, as in "Room.2._http._tcp.local."). Names not under the type split at every dot.
bool instance_name_from_text(std::string_view type, std::string_view name, wire::Name* out);

// Every instance the querier follows, and which records belong to which instance.
class InstanceTable {
 public:
  // `hash_seed` seeds its hash tables (see wire::seeded_hash).
  explicit InstanceTable(std::uint64_t hash_seed)
      : instances_(0, wire::NameHash{hash_seed}), hosts_(0, wire::NameHash{hash_seed}) {}
  Instance* find(const wire::Name& name) const;
  // The instance of this name, made for this browsed type when new.
  Instance* make(const wire::Name& name, std::string_view type);
  // Drops an instance; its host links must be gone (unlink_host).
  void erase(Instance* instance);
  std::size_t size() const { return instances_.size(); }
  template <typename F>
  void for_each(F&& f) {
    for (auto& [name, in] : instances_) {
      f(in.get());
    }
  }

  // An SRV record of the instance names this target host.
  void link_host(Instance* instance, const wire::Name& target);
  // ... no longer; a host no SRV names any more is queued in orphans().
  void unlink_host(Instance* instance, const wire::Name& target);
  // A cached SRV record links its instance to its target; one that leaves the cache unlinks it
  // (any other record: nothing).
  void srv_cached(const wire::ResourceRecord& rr);
  void srv_uncached(const wire::ResourceRecord& rr);
  bool has_host(const wire::Name& host) const { return hosts_.count(host) != 0; }
  // The instances whose cached SRV records name this host (once per record), and how many.
  std::size_t host_owners(const wire::Name& host) const {
    auto it = hosts_.find(host);
    return it == hosts_.end() ? 0 : it->second.size();
  }
  template <typename F>
  void for_each_host_owner(const wire::Name& host, F&& f) const {
    if (auto it = hosts_.find(host); it != hosts_.end()) {
      for (const Instance* in : it->second) f(in);
    }
  }
  std::vector<wire::Name>& orphans() { return orphan_hosts_; }

  // The instances a record belongs to: the one a PTR names, the one an SRV or TXT record is of,
  // and those whose SRV names the host of an A or AAAA record.
  template <typename F>
  void for_each_owner(const wire::ResourceRecord& rr, F&& f) const {
    switch (rr.type) {
      case wire::RrType::PTR:
        if (Instance* in = find(std::get<wire::PtrData>(rr.data).target)) f(in);
        break;
      case wire::RrType::SRV:
      case wire::RrType::TXT:
        if (Instance* in = find(rr.name)) f(in);
        break;
      case wire::RrType::A:
      case wire::RrType::AAAA:
        if (auto it = hosts_.find(rr.name); it != hosts_.end()) {
          for (Instance* in : it->second) f(in);
        }
        break;
      default:
        break;
    }
  }

  // The same, until `f` returns true (a host may have many owners).
  template <typename F>
  void any_owner(const wire::ResourceRecord& rr, F&& f) const {
    const wire::RrType type = rr.type;
    if (type != wire::RrType::A && type != wire::RrType::AAAA) {
      for_each_owner(rr, [&](Instance* in) { f(in); });
      return;
    }
    if (auto it = hosts_.find(rr.name); it != hosts_.end()) {
      for (Instance* in : it->second) {
        if (f(in)) return;
      }
    }
  }

 private:
  std::unordered_map<wire::Name, std::unique_ptr<Instance>, wire::NameHash> instances_;
  // SRV targets -> the instance of each cached SRV record naming it (one entry per record).
  std::unordered_map<wire::Name, std::vector<Instance*>, wire::NameHash> hosts_;
  std::vector<wire::Name> orphan_hosts_;
  std::uint64_t made_ = 0;  // instances made so far, for their arrival order
};

// The PTR of an instance that is still incomplete and asked for is no known answer: we want its
// records. `rr` is a cached record; true only for such a PTR.
bool wanted_again(const InstanceTable& instances, const wire::ResourceRecord& rr, TimePoint now);

// Known answers: the PTR of an instance that is still incomplete and asked for is none (we want
// its answer again); those of instances a client wants come first.
struct KnownAnswerPolicy {
  const InstanceTable* instances = nullptr;
  TimePoint now{};
  bool operator()(const CachedRecord& r) const { return wanted_again(*instances, r.rr, now); }
  bool claimed(const CachedRecord& r) const {
    bool claimed = false;
    instances->for_each_owner(
        r.rr, [&](const Instance* in) { claimed = claimed || in->wanted || in->interest; });
    return claimed;
  }
};

}  // namespace discovery::core
