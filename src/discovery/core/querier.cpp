// The querier: wires the mechanisms together. What each one does lives in its own file:
//   clock, events      the core's time types; what it gives out (events, resolve results)
//   ip_address, io     addresses; what the core is given (interfaces, datagrams) and sends
//   link               a link's state (its cache, outages), what a new set of interfaces
//                      changes, the reconfirmation of a link back, a one-shot answer's window
//   first_query        the delay before a first query, of a browse or of a resolution
//   acceptance         which datagrams are used (ports, opcode/rcode, on-link test), and which
//                      records of a response are cached, in which pass
//   echo_filter        our own looped-back queries
//   passive_observation  other hosts' queries: duplicate questions (§7.3), failure observation
//   cache              the records learnt on each interface, indexed by deadline; storing one
//                      (goodbye, cache-flush, the bound per name, renewal); the bytes all of
//                      them may hold, and what gives way when that is reached
//   record_lifetime    a cached record's life: renewals, goodbyes, cache-flush, failure, expiry
//   browse_schedule    the browse questions' schedule: continuous queries and one-shot polls
//   at_once            browse queries asked outside the schedule: their delay and back-off
//   one_shot           one-shot polling where port 5353 is held: which instances polls decide
//   question_list      the questions of one packet set
//   known_answers      known-answer selection
//   query_builder      a link's query packets per family, with known answers, split with TC
//   resolution         resolution attempts, their back-off, pacing and schedule, waiting resolves
//   instance           the instances, their state changes, which records they own
//   presence           when an instance is lost, on which link, and when its browse restarts
//   ipv4_wait          an instance complete without an IPv4 address waits a moment for one
//   event_queue        the browse events still to be delivered, and what each one tells
//   service_view       what an instance's records show: its source link, its view, what is missing
//   shared_host        devices sharing a host name: which cache-flushes end which addresses, and
//                      which addresses an instance shows
//   maintenance        records ranked by their owners' need (for eviction and maintenance), the
//                      refresh questions that maintain them, the records nobody needs any more
// Here, what involves several of them: what a response's records, once stored, mean for the
// instances owning them, settling an instance (its presence, its events, its resolution, its
// records' ranks), dropping what is no longer needed, gathering the questions due on each link,
// and the order of the passes on a timeout.
#include "discovery/core/querier.hpp"

#include <algorithm>
#include <deque>
#include <utility>

#include "discovery/core/acceptance.hpp"
#include "discovery/core/address_choice.hpp"
#include "discovery/core/at_once.hpp"
#include "discovery/core/browse_schedule.hpp"
#include "discovery/core/cache.hpp"
#include "discovery/core/echo_filter.hpp"
#include "discovery/core/event_queue.hpp"
#include "discovery/core/first_query.hpp"
#include "discovery/core/instance.hpp"
#include "discovery/core/ipv4_wait.hpp"
#include "discovery/core/known_answers.hpp"
#include "discovery/core/link.hpp"
#include "discovery/core/maintenance.hpp"
#include "discovery/core/one_shot.hpp"
#include "discovery/core/passive_observation.hpp"
#include "discovery/core/presence.hpp"
#include "discovery/core/query_builder.hpp"
#include "discovery/core/random.hpp"
#include "discovery/core/service_view.hpp"
#include "discovery/core/shared_host.hpp"
#include "discovery/wire/message.hpp"

namespace discovery::core {
namespace {

using namespace std::chrono_literals;
using wire::RrType;

// Questions due this soon go out with the ones due now.
constexpr Duration kAggregation = 100ms;
// The hash seed comes from the querier's seed by a stream of its own, apart from the delays'.
constexpr std::uint64_t kHashSeedStream = 0x6a09e667f3bcc909ULL;
// A timeout repeats its passes at most this often while something is still due at once.
constexpr int kMaxTimeoutPasses = 4;

// Whether a resolve of the instance made now, while it is incomplete, answers nothing at once:
// its attempt gave up and nothing was learnt since, unless its records were complete once and ran
// out because nobody maintained them (`new_interest`: the resolve is the first to want it; they
// are asked for again). Otherwise a resolve starts a new attempt and waits for it.
bool resolve_answers_nothing(const Instance& in, TimePoint now, bool new_interest) {
  const Resolution& r = in.resolution;
  const bool ran_out = new_interest && in.present && in.last_info;
  return r.gave_up(now) && r.learnt_at <= r.deadline && !ran_out;
}

}  // namespace

struct Querier::Impl {
  QuerierConfig config;
  OneShotFamilies one_shot;
  // Seeds every hash table, so that the same seed walks them in the same order.
  std::uint64_t hash_seed;
  Random rng;
  BrowseSchedule browse_schedule;
  AtOnceQueries at_once;
  EchoFilter echoes;
  CacheBudget budget;  // before the links, whose caches count in it
  Links links;
  InstanceTable instances;
  ResolutionSchedule resolutions;
  EventQueue events;
  HostSenders host_senders;
  Ipv4Waits v4_waits;
  RenumberedLinks renumbered;  // while a change of the interfaces settles
  std::vector<Instance*> dirty;
  std::vector<Instance*> candidates;
  std::deque<Transmit> transmits;
  TimePoint last_now{};
  Stats stats;
  wire::Message message;

  explicit Impl(const QuerierConfig& c)
      : config(c),
        one_shot{c.one_shot_v4, c.one_shot_v6},
        hash_seed(Random(c.seed ^ kHashSeedStream).next()),
        rng(c.seed),
        browse_schedule(!one_shot.all(), one_shot.any(), rng),
        budget(c.cache_bytes, c.cache_bytes_per_source),
        instances(hash_seed),
        resolutions(c.resolve_timeout),
        host_senders(instances, hash_seed) {}

  KnownAnswerPolicy wanted_again_here() const { return KnownAnswerPolicy{&instances, last_now}; }

  void mark_dirty(Instance* in) {
    if (in->mark_dirty()) {
      dirty.push_back(in);
    }
  }

  void mark_owners(const CachedRecord& r) {
    instances.for_each_owner(r.rr, [&](Instance* in) { mark_dirty(in); });
  }

  // ---- the cache ----------------------------------------------------------------------------

  void on_inserted(const Link& s, const CachedRecord* r, TimePoint now) {
    const bool is_ptr = r->rr.type == RrType::PTR;
    instances.srv_cached(r->rr);
    host_senders.update(s.info.index, s.cache, *r);
    instances.for_each_owner(r->rr, [&](Instance* in) {
      if (is_ptr) {
        in->ptr_cached(s.info.index, now);
      } else {
        in->resolution.learnt(now, r->rr.type == RrType::SRV);
      }
      mark_dirty(in);
    });
  }

  // Called before the record leaves the cache. `expired`: it reached its expiry (as opposed to
  // being dropped with its interface or purged because nothing needs it any more).
  void on_erased(const Link& s, const CachedRecord* r, bool expired, TimePoint now) {
    const bool unanswered = expired && r->life.unanswered();
    const RrType type = r->rr.type;
    instances.for_each_owner(r->rr, [&](Instance* in) {
      if (type == RrType::PTR) {
        in->ptr_uncached(s.info.index);
        ptr_erased(*in, s.info.index, unanswered, browse_schedule, links, now);
      } else if (type != RrType::TXT) {
        in->presence.record_erased(s.info.index, r->life, expired);
      }
      mark_dirty(in);
    });
    instances.srv_uncached(r->rr);
    host_senders.remove(*r);
  }

  void remove_record(Link& s, CachedRecord* r, bool expired, TimePoint now) {
    on_erased(s, r, expired, now);
    const bool is_srv = r->rr.type == RrType::SRV;
    const wire::Name target = is_srv ? std::get<wire::SrvData>(r->rr.data).target : wire::Name{};
    s.cache.erase(r);
    if (is_srv) {
      core::rank_host(instances, links, target, rng);  // it may have lost the owner that kept it
    }
  }

  // Gives up records, on any link, until one of this cost from `source` on link `index` fits:
  // what the budget names first (CacheBudget::victim), each told to its owners as it goes. False
  // when it cannot fit (it costs more than a source's share). A packet's records cost at most a
  // few times its size, so the records given up for one packet are bounded too.
  bool make_room(std::size_t cost, std::uint32_t index, const IpAddress& source, TimePoint now) {
    while (!budget.room_for(cost, index, source)) {
      CachedRecord* victim = budget.victim(cost, index, source);
      if (victim == nullptr) {
        return false;
      }
      ++stats.cache_evicted;
      remove_record(*links.at(victim->link), victim, false, now);
    }
    return true;
  }

  // Stores (or renews, or ends) one record received in a response on interface s from `source`,
  // and tells the instances owning what changed: a new PTR makes its instance.
  void store(Link& s, const wire::ResourceRecord& rr, const IpAddress& source,
             const SharedHostSenders& shared, TimePoint now) {
    const LifetimePolicy policy{one_shot.on(source.family)};
    const Stored stored = s.cache.store(rr, source, now, policy, rng, &shared);
    for (const CachedRecord* r : stored.ended) {
      host_senders.update(s.info.index, s.cache, *r);
      mark_owners(*r);
    }
    const bool is_ptr = rr.type == RrType::PTR;
    if (stored.renewed != nullptr) {
      host_senders.update(s.info.index, s.cache, *stored.renewed);
      if (is_ptr) {
        if (Instance* in = instances.find(std::get<wire::PtrData>(rr.data).target)) {
          in->ptr_heard(s.info.index, now);
        }
      }
      if (stored.revived) {
        mark_owners(*stored.renewed);
      }
      return;
    }
    if (!stored.to_add) {
      if (stored.refused) {
        ++stats.cache_refused;
      }
      return;
    }
    if (!make_room(stored.cost, s.info.index, source, now)) {
      ++stats.cache_refused;
      return;
    }
    CachedRecord* r = s.cache.add(rr, source, now, policy, rng);
    if (is_ptr) {
      const std::string& type = browse_schedule.type_for(rr.name);
      Instance* in = instances.make(std::get<wire::PtrData>(rr.data).target, type);
      in->browsed_as(type, rr.name);  // events carry the type as browsed, however resolved
      if (!in->wanted && browse_schedule.wants(rr.name, in->name)) {
        in->mark_wanted();
      }
      in->resolution.came_from(source);
    }
    on_inserted(s, r, now);
  }

  // ---- receiving ----------------------------------------------------------------------------

  // What decides whether a record of a response is cached, as it is now.
  struct Known final : KnownNames {
    const Impl* m;
    explicit Known(const Impl* impl) : m(impl) {}
    bool browsed(const wire::Name& type_name) const override {
      return m->browse_schedule.browsed(type_name);
    }
    bool instance(const wire::Name& name) const override {
      return m->instances.find(name) != nullptr;
    }
    bool host(const wire::Name& name) const override { return m->instances.has_host(name); }
  };

  void handle_response(Link& s, const IpAddress& source, TimePoint now) {
    const Known known(this);
    const SharedHostSenders shared(host_senders, s.info.index, s.cache);
    for (int pass = 0; pass < kCachePasses; ++pass) {
      for (const auto* section : {&message.answers, &message.additionals}) {
        for (const wire::ResourceRecord& rr : *section) {
          if (cached_in_pass(rr, pass, known)) {
            store(s, rr, source, shared, now);
          }
        }
      }
    }
  }

  // ---- instances ----------------------------------------------------------------------------

  // The instance is gone from one link: its PTR record leaves that interface's cache.
  bool end_ptr_on(Instance* in, std::uint32_t index, TimePoint now) {
    auto found = links.find(index);
    if (found == links.end()) {
      return false;
    }
    CachedRecord* r = found->second->cache.find(ptr_record(*in));
    if (r != nullptr) {
      remove_record(*found->second, r, false, now);
    }
    return r != nullptr;
  }

  // The instance is gone from the network: its PTR records leave every cache.
  void flush_ptrs(Instance* in, TimePoint now) {
    const wire::ResourceRecord ptr = ptr_record(*in);
    for (auto& [index, s] : links) {
      if (CachedRecord* r = s->cache.find(ptr)) {
        remove_record(*s, r, false, now);
      }
    }
  }

  // Works out what an instance whose records changed now looks like, and what that means for the
  // listener and for its resolution.
  void settle(Instance* in, TimePoint now) {
    in->set_source(choose_source(*in, links));
    View v = view_of(*in, links);
    const bool complete = v.complete;
    const auto end_ptr = [&](std::uint32_t index) { return end_ptr_on(in, index, now); };
    const bool present =
        settle_presence(*in, v, links, one_shot, browse_schedule, EndPtrOn(end_ptr), now);

    if (present && !in->present) {
      if (in->become_present()) {
        events.push(in);
      }
      // Resolved from its first sighting when its client wants it (or one already resolved it),
      // so that the client's own resolve finds it ready; anything else costs no question.
      if ((in->wanted || in->interest) && !in->resolution.running(now)) {
        resolutions.start_after_delay(in->resolution, now, rng);
      }
    } else if (!present && in->present) {
      if (in->become_absent()) {
        events.push(in);
      }
    }

    if (v4_waits.waits(in, v, links, now)) {
      // Not shown yet: its IPv4 half is on its way. Nothing changes until it comes or the wait
      // ends (Ipv4Waits::end).
    } else if (v.complete) {
      if (in->present && in->known()) {
        const bool change = in->last_info ? !same_content(*in->last_info, v.info) ||
                                                renumbered.moved(in->source, *in->last_info, v.info)
                                          : in->resolution.gave_up(now);
        if (change && in->content_changed()) {
          events.push(in);
        }
      }
      in->completed(std::move(v.info));
      if (resolutions.answer_waiting(in->resolution, in->last_info)) {
        in->offer(in->last_info);  // what the listener knows now
      }
    } else {
      // One followed that was complete asks again; so does one whose add or update is still to be
      // told when the resolve that follows its event would start a new attempt (something was
      // learnt after it gave up; the event takes the client's interest first): its event waits
      // for that attempt, as the listener's resolve would.
      const bool again =
          (in->was_complete && in->followed()) ||
          (in->wanted && in->shows_pending() && !resolve_answers_nothing(*in, now, false));
      if (again && !in->resolution.running(now)) {
        resolutions.start_after_delay(in->resolution, now, rng);
      }
      in->incomplete();
    }
    // An add or update that the client would wait for in its resolve is held back until the
    // instance completes or its attempt gives up; the events of others go ahead of it.
    in->resolution.hold_event(in->wanted && in->shows_pending() && !complete &&
                              in->resolution.running(now));
    events.recheck(in);
    in->reschedule(resolutions, now);
    core::rank_records(instances, links, *in, rng);
    if (in->mark_erase_candidate()) {
      candidates.push_back(in);
    }
  }

  void erase_instance(Instance* in) {
    resolutions.forget(in->resolution);
    v4_waits.forget(in);
    for (auto& [index, s] : links) {
      for (const CachedRecord* r : s->cache.group(in->name, RrType::SRV)) {
        host_senders.remove(*r);
      }
    }
    // Nothing is marked on the way, as it is about to go.
    const std::vector<wire::Name> hosts = erase_own_records(instances, links, in);
    const bool had_interest = in->interest;
    instances.erase(in);
    if (had_interest) {  // a host it shares may have no other owner a client wants
      for (const wire::Name& host : hosts) {
        core::rank_host(instances, links, host, rng);
      }
    }
  }

  // Drops instances that are no longer needed, then the address records nobody names any more.
  void drop_unneeded(const std::vector<Instance*>& maybe, TimePoint now) {
    for (Instance* in : maybe) {
      if (in->erasable() && !in->dirty && !in->erase_candidate) {
        erase_instance(in);
      }
    }
    for (auto [link, r] : take_orphan_records(instances, links)) {
      remove_record(*link, r, false, now);
    }
  }

  // Settles every instance whose records changed, then drops what is no longer needed. Every
  // entry point ends here, so no change is left unsettled (dropping marks no instance: records
  // nobody needs have no owner left).
  void settle_all(TimePoint now) {
    while (!dirty.empty() || !candidates.empty()) {
      for (std::size_t i = 0; i < dirty.size(); ++i) {
        Instance* in = dirty[i];
        in->settling();
        settle(in, now);
      }
      dirty.clear();
      std::vector<Instance*> maybe;
      maybe.swap(candidates);
      for (Instance* in : maybe) {
        in->unmark_erase_candidate();
      }
      drop_unneeded(maybe, now);
    }
  }

  // ---- sending ------------------------------------------------------------------------------

  // The packets leave in this order; each is remembered, so that its echo is not taken for
  // another host's query.
  void queue_queries(Link& s, std::vector<QueryPacket> packets, TimePoint now) {
    if (!s.info.link_up) {
      return;  // nothing goes into a link that is down
    }
    for (QueryPacket& p : packets) {
      echoes.remember(p.bytes, now);
      for (Family family : {Family::v4, Family::v6}) {
        if ((family == Family::v4 ? p.v4 : p.v6) && one_shot.on(family)) {
          s.last_one_shot[family == Family::v4 ? 0 : 1] = now;
        }
      }
      if (p.v4) {
        at_once.query_sent(s.info.index, Family::v4, now);
        transmits.push_back(Transmit{s.info.index, Family::v4, p.bytes, std::nullopt, kMdnsPort});
      }
      if (p.v6) {
        at_once.query_sent(s.info.index, Family::v6, now);
        transmits.push_back(
            Transmit{s.info.index, Family::v6, std::move(p.bytes), std::nullopt, kMdnsPort});
      }
    }
  }

  // Every browse question on one interface, outside the schedule: for an interface, family or
  // address that has just become usable, a link back, after sends on it failed, or when the
  // network came back there after an outage. It leaves after the delay and back-off of at_once,
  // with whatever else is due there then, and counts as sent there.
  void ask_browses_now(Link& s, TimePoint now, bool v4, bool v6) {
    if (!s.info.link_up || browse_schedule.browses().empty()) {
      return;
    }
    at_once.trigger_link(s.info, now, v4, v6, rng);
  }

  // The link came back (its carrier, its admin state, or the machine from sleep): what it holds
  // may be stale, and devices may have come meanwhile. A new series starts there, and what
  // clients want is reconfirmed with its first query.
  void link_back(Link& s, TimePoint now) {
    s.reconfirm.wanted = true;
    ask_browses_now(s, now, true, true);
  }

  // Questions due within the aggregation window go with whatever leaves now; browse queries
  // never leave before their schedule allows, and not where another host has just asked them.
  void send_due(TimePoint now) {
    const TimePoint horizon = now + kAggregation;
    const std::vector<std::size_t> due_queries =
        browse_schedule.due(Cadence::continuous, now, horizon);
    const std::vector<std::size_t> due_polls = browse_schedule.due(Cadence::poll, now, horizon);
    for (std::size_t i : due_polls) {
      const BrowseSchedule::Browse& b = browse_schedule.browses()[i];
      for (Instance* in : count_poll_misses(instances, b.type_name, b.last_poll, links, one_shot)) {
        flush_ptrs(in, now);
      }
    }
    const std::vector<Resolution*> looked_at = resolutions.due(horizon);
    const std::vector<Resolution*> due_resolves =
        resolutions.paced(looked_at, now, horizon, [now](const Resolution& r) {
          return r.asking(now, r.owner->followed(), r.owner->was_complete);
        });
    const std::vector<AtOnceQueries::Key> asked_at_once = at_once.take_due(now);
    for (auto& [index, s] : links) {
      LinkQuestions qs;
      if (!s->info.link_up) {  // nothing is asked there; maintenance points pass
        s->reconfirm.next = TimePoint::max();
        pass_due_refreshes(*s, horizon, rng);
        continue;
      }
      bool at_once_here = false;
      for (const auto& [interface, family] : asked_at_once) {
        const bool usable = family == Family::v4 ? s->info.has_v4 : s->info.has_v6;
        if (interface != index || !usable) {
          continue;
        }
        browse_schedule.ask_at_once(index, family, now);
        at_once.asked(index, family, now);
        for (const BrowseSchedule::Browse& b : browse_schedule.browses()) {
          (family == Family::v4 ? qs.v4 : qs.v6).add(b.type_name, RrType::PTR);
        }
        at_once_here = true;
      }
      if (at_once_here && s->reconfirm.wanted) {
        start_reconfirmation(*s, now);
      } else if (s->reconfirm.take_repeat(horizon)) {
        repeat_reconfirmation(*s, browse_schedule.browses(), &qs.both);
      }
      for (Family family : {Family::v4, Family::v6}) {
        const bool polled = one_shot.on(family);
        for (std::size_t i : polled ? due_polls : due_queries) {
          if (polled || !browse_schedule.asked_for_us(index, family, i, now)) {
            (family == Family::v4 ? qs.v4 : qs.v6)
                .add(browse_schedule.browses()[i].type_name, RrType::PTR);
          }
        }
      }
      add_due_refreshes(instances, *s, now, horizon, rng, &qs);
      for (const Resolution* r : due_resolves) {
        const Instance* in = r->owner;
        if (in->asked_on(index)) {
          add_missing_questions(*in, view_of(*in, links),
                                r->one_question_per_packet() ? &qs.alone : &qs.both);
        }
      }
      queue_queries(*s, link_queries(*s, std::move(qs), one_shot, now, wanted_again_here()), now);
    }
    for (std::size_t i : due_queries) {
      browse_schedule.sent(Cadence::continuous, i, now);
    }
    for (std::size_t i : due_polls) {
      browse_schedule.sent(Cadence::poll, i, now);
    }
    for (Resolution* r : due_resolves) {
      r->queried(now);
    }
    for (Resolution* r : looked_at) {
      r->owner->reschedule(resolutions, now);
    }
  }

  // ---- timers -------------------------------------------------------------------------------

  void expire(TimePoint now) {
    for (auto& [index, s] : links) {
      for (CachedRecord* r : s->cache.expired(now)) {
        if (!doubt_before_expiry(instances, *s, r, now, rng)) {
          remove_record(*s, r, true, now);
        }
      }
    }
  }
};

Querier::Querier(const QuerierConfig& config) : impl_(std::make_unique<Impl>(config)) {}
Querier::~Querier() = default;

void Querier::set_interfaces(const std::vector<Interface>& interfaces, TimePoint now) {
  Impl& m = *impl_;
  m.last_now = now;
  const LinkDiff diff = diff_links(m.links, interfaces);
  for (std::uint32_t index : diff.removed) {
    auto it = m.links.find(index);
    Link& s = *it->second;
    for (CachedRecord* r : s.cache.snapshot()) {
      m.remove_record(s, r, false, now);
    }
    m.browse_schedule.forget_interface(index);
    m.at_once.forget_interface(index);
    m.links.erase(it);
  }
  std::vector<std::uint32_t> added;
  for (const LinkChange& change : diff.changes) {
    const Interface& i = *change.given;
    if (change.added) {
      m.links.emplace(i.index, std::make_unique<Link>(i, m.budget, now, m.hash_seed));
      added.push_back(i.index);
      continue;
    }
    Link& s = *m.links.at(i.index);
    if (m.renumbered.note(s.info, i)) {
      // What its instances show may move to an address inside the new subnets.
      m.instances.for_each([&](Instance* in) {
        if (in->source == i.index) m.mark_dirty(in);
      });
    }
    s.info = i;
    if (change.gone) {
      link_gone(s);
    } else if (change.back) {
      m.link_back(s, now);
    } else if (change.gained_v4 || change.gained_v6) {
      m.ask_browses_now(s, now, change.gained_v4, change.gained_v6);
    }
  }
  for (std::uint32_t index : added) {
    m.ask_browses_now(*m.links.at(index), now, true, true);
  }
  m.settle_all(now);
  m.renumbered.clear();
}

void Querier::ask_again(std::uint32_t interface, Family family, TimePoint now) {
  Impl& m = *impl_;
  m.last_now = now;
  auto found = m.links.find(interface);
  if (found != m.links.end()) {
    m.ask_browses_now(*found->second, now, family == Family::v4, family == Family::v6);
  }
}

void Querier::woke(TimePoint now) {
  Impl& m = *impl_;
  m.last_now = now;
  for (auto& [index, s] : m.links) {
    if (s->info.link_up) {
      m.link_back(*s, now);
    } else {
      s->reconfirm.wanted = true;  // started when the link is back
    }
  }
}

void Querier::browse(std::string_view type, TimePoint now, WantedFn wanted) {
  Impl& m = *impl_;
  m.last_now = now;
  m.browse_schedule.add(type, now, std::move(wanted));
}

ResolveId Querier::look_up(std::string_view type, std::string_view name, TimePoint now) {
  Impl& m = *impl_;
  m.last_now = now;
  const ResolveId id = m.resolutions.new_id();
  std::optional<ServiceInfo> info;
  wire::Name instance_name;
  if (instance_name_from_text(type, name, &instance_name) && instance_name.label_count() >= 2) {
    if (const Instance* in = m.instances.find(instance_name); in != nullptr && in->present) {
      View v = view_of(*in, m.links);
      if (v.complete) info = std::move(v.info);
    }
  }
  m.resolutions.answer(id, std::move(info));
  return id;
}

ResolveId Querier::start_resolve(std::string_view type, std::string_view name, TimePoint now) {
  Impl& m = *impl_;
  m.last_now = now;
  const ResolveId id = m.resolutions.new_id();
  wire::Name instance_name;
  if (!instance_name_from_text(type, name, &instance_name) || instance_name.label_count() < 2) {
    m.resolutions.answer(id, std::nullopt);
    return id;
  }
  Instance* in = m.instances.make(instance_name, type);
  // A client wants it from now on: its records are kept and maintained (settling ranks them).
  const bool new_interest = in->take_interest();
  in->set_source(choose_source(*in, m.links));
  View v = view_of(*in, m.links);
  if (v.complete && !m.v4_waits.waits(in, v, m.links, now)) {
    in->offer(v.info);
    m.resolutions.answer(id, v.info);
    m.mark_dirty(in);
    m.settle_all(now);
    return id;
  }
  Resolution& r = in->resolution;
  if (resolve_answers_nothing(*in, now, new_interest)) {
    m.resolutions.answer(id, std::nullopt);
    m.mark_dirty(in);
    m.settle_all(now);
    return id;
  }
  const bool starting = !r.running(now);
  if (starting) {
    m.resolutions.start(r, now, now);
  }
  m.resolutions.wait(id, in->resolution);
  m.mark_dirty(in);
  in->reschedule(m.resolutions, now);
  // A new attempt asks at once (as pacing allows); a running one keeps its schedule, so a client
  // resolving every name of a flood adds no work per resolve.
  if (starting) {
    m.send_due(now);
  }
  m.settle_all(now);  // a one-shot poll that left may have ended instances
  return id;
}

void Querier::cancel_resolve(ResolveId id) {
  Impl& m = *impl_;
  Resolution* r = m.resolutions.cancel(id);
  if (r == nullptr) {
    return;
  }
  Instance* in = r->owner;
  in->reschedule(m.resolutions, m.last_now);
  if (in->erasable() && !in->dirty) {
    m.drop_unneeded({in}, m.last_now);
  }
  m.settle_all(m.last_now);
}

void Querier::handle_datagram(const Datagram& d, TimePoint now) {
  Impl& m = *impl_;
  m.last_now = now;
  ++m.stats.datagrams;
  auto found = m.links.find(d.interface);
  if (found == m.links.end()) {
    ++m.stats.dropped_not_accepted;
    return;
  }
  Link& s = *found->second;
  if (wire::is_query(d.bytes) && m.echoes.is_echo(d.bytes, now)) {
    return;  // our own query, looped back
  }
  if (wire::parse_message(d.bytes, &m.message) != wire::ParseError::none) {
    ++m.stats.dropped_malformed;
    return;
  }
  // Our own datagrams (another responder or browser on this host) say nothing about the network.
  const bool came_back = !own_address(m.links, d.source) &&
                         heard(s, d.source.family, now, m.one_shot.on(d.source.family));
  if (!m.message.header.is_response()) {
    observe_query(s, m.message, d, m.one_shot, m.browse_schedule, m.wanted_again_here(), now);
  } else if (!accept_response(m.message.header, s.info, d,
                              s.unicast_expected(d.source.family, now))) {
    ++m.stats.dropped_not_accepted;
  } else {
    m.handle_response(s, d.source, now);
    m.settle_all(now);
  }
  // The network is back after an outage that lost devices, and the browse series may have backed
  // off far by now: the browse questions are asked there at once, as on a link that comes up,
  // with what this datagram brought already among the known answers.
  if (came_back) {
    m.ask_browses_now(s, now, d.source.family == Family::v4, d.source.family == Family::v6);
  }
}

// The passes of a timeout, in this order: records that reached their expiry go first (those a
// client wants that ran out unanswered are put in doubt instead, and asked for again), and what
// that does to instances is settled (removals, instances that became incomplete and start asking
// again) before anything is sent; then waiting resolves whose attempt ended are answered; then
// the queries due now go out (browse, maintenance and resolution questions in shared packets),
// built from the state just settled, so known answers never list what has just expired; last,
// what giving up and sending changed is settled.
//
// Settling can make something due at once (a record that becomes wanted past its first refresh
// point is refreshed now), so the passes repeat until nothing is due at `now`: a timeout leaves
// the next wake-up in the future. Each pass takes what is due, so the repeats end quickly; the
// bound only guards against a mechanism that would keep a deadline at `now`.
void Querier::handle_timeout(TimePoint now) {
  Impl& m = *impl_;
  m.last_now = now;
  for (int pass = 0; pass < kMaxTimeoutPasses; ++pass) {
    m.expire(now);
    for (Instance* in : m.v4_waits.end(now)) {
      m.mark_dirty(in);
    }
    m.settle_all(now);
    for (Resolution* r : m.resolutions.give_up(now)) {
      m.mark_dirty(r->owner);
    }
    m.send_due(now);
    m.settle_all(now);
    const std::optional<TimePoint> next = next_wakeup();
    if (!next || *next > now) {
      return;
    }
  }
}

std::optional<Transmit> Querier::poll_transmit() {
  Impl& m = *impl_;
  if (m.transmits.empty()) {
    return std::nullopt;
  }
  Transmit t = std::move(m.transmits.front());
  m.transmits.pop_front();
  return t;
}

std::optional<BrowseEvent> Querier::poll_event() {
  Impl& m = *impl_;
  std::vector<Instance*> left;
  std::optional<BrowseEvent> event = m.events.poll(&left, m.last_now, [](const Instance& in) {
    return std::max(Ipv4Waits::waiting_until(in), in.event_held_until());
  });
  if (event && event->kind != EventKind::removed) {
    Instance* in = left.back();  // the event's instance left the queue last
    View v = view_of(*in, m.links);
    if (v.complete) {
      // Handed out now: its removal will carry it, and one the client wants counts as resolved
      // from here on, before anything else can arrive (a full cache cannot evict it first).
      in->offer(v.info);
      event->record = std::move(v.info);
    } else {
      // One the client wants was held back until its attempt gave up: its resolve answers
      // nothing at once, as one made after this event (which takes the client's interest) would.
      event->answers_nothing = in->wanted && resolve_answers_nothing(*in, m.last_now, false);
    }
    if (in->wanted && in->take_interest()) {
      m.mark_dirty(in);  // its records are ranked and maintained as a resolved instance's
    }
  }
  m.drop_unneeded(left, m.last_now);
  m.settle_all(m.last_now);
  return event;
}

std::optional<ResolveResult> Querier::poll_resolve() { return impl_->resolutions.poll(); }

// Each mechanism keeps its own deadlines in order; the next wake-up is the earliest of them.
std::optional<TimePoint> Querier::next_wakeup() const {
  const Impl& m = *impl_;
  TimePoint t = std::min(m.browse_schedule.next_deadline(), m.at_once.next_deadline());
  for (const auto& [index, s] : m.links) {
    t = std::min({t, s->cache.next_deadline(), s->reconfirm.next});
  }
  t = std::min({t, m.resolutions.next_deadline(), m.v4_waits.next_deadline()});
  if (t == TimePoint::max()) {
    return std::nullopt;
  }
  return t;
}

Querier::Stats Querier::stats() const {
  Stats s = impl_->stats;
  s.cache_records = 0;
  for (const auto& [index, state] : impl_->links) {
    s.cache_records += state->cache.size();
  }
  s.cache_bytes = impl_->budget.used();
  s.instances = impl_->instances.size();
  s.pending_events = impl_->events.size();
  return s;
}

}  // namespace discovery::core
