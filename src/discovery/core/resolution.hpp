#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "discovery/core/clock.hpp"
#include "discovery/core/events.hpp"
#include "discovery/core/ip_address.hpp"
#include "discovery/core/random.hpp"
#include "discovery/service_info.hpp"

namespace discovery::core {

struct Instance;

// Resolving one instance (its SRV, TXT and the target's addresses). An attempt starts when the
// instance first appears (its PTR), or with the first resolve of a name never seen, and lasts the
// resolve time-out: callers waiting in `pending` then get nothing. Its missing records are asked
// for with back-off (20-120 ms, then 1 s, 2 s, ...); after the attempt, for as long as the
// instance is followed (present, and a client has an interest in it) and incomplete, at intervals
// that go on doubling up to once an hour (RFC 6762 §5.2).
struct Resolution {
  bool attempt = false;
  TimePoint deadline{};
  TimePoint next_query{};
  Duration interval{};
  TimePoint learnt_at{};     // when a new SRV, TXT or address was last learnt
  std::uint8_t queries = 0;  // queries of this attempt so far (counted up to kCombinedQueries)
  bool answered = false;     // its device was heard from after the attempt's first query
  std::vector<ResolveId> pending;
  // An add or update of its instance is held back until it completes or the attempt ends (a
  // resolve of it would wait): the end of the attempt is a deadline, as for a waiting resolve.
  bool holds_event = false;
  TimePoint indexed_deadline = TimePoint::max();  // its key in the schedule's index
  Instance* owner = nullptr;                      // the instance it resolves
  std::uint64_t order = 0;  // its instance's arrival order: ties between deadlines go by it
  // Where its instance's PTR last came from: first attempts share rounds between sources.
  IpAddress source{};

  void start(TimePoint now, TimePoint first_query, Duration timeout);
  bool running(TimePoint now) const { return attempt && now < deadline; }
  bool gave_up(TimePoint now) const { return attempt && now >= deadline; }
  // Whether its missing records are asked for now.
  bool asking(TimePoint now, bool followed, bool complete) const {
    return attempt && !complete && (now < deadline || followed);
  }
  // Its query may leave now. The first of an attempt may go with other questions anywhere up to
  // `horizon`; later ones never before their time, so the intervals are at least 1 s and at
  // least double (§5.2).
  bool may_ask(TimePoint now, TimePoint horizon) const {
    return next_query <= (interval == first_interval() ? horizon : now);
  }
  // A new SRV, TXT or address was learnt now. A new SRV names the host whose addresses are
  // missing now: that question has not been asked yet, so it goes with the next round rather than
  // after the back-off.
  void learnt(TimePoint now, bool srv);
  // A query for its missing records left: the next one after the current interval, which doubles.
  void queried(TimePoint now);
  // Whether an event of its instance waits for it (see holds_event).
  void hold_event(bool held) { holds_event = held; }
  // A PTR of its instance came from this address.
  void came_from(const IpAddress& address) { source = address; }
  // A record of the instance already cached (its PTR) was received again.
  void heard();
  // Some very simple responders answer only a query's first question, or only queries of one
  // question, and add no additional records. So when the attempt's first kCombinedQueries
  // queries asked for everything missing in one packet, and its device was heard from since
  // (some of its records came, or its PTR again, in answer to a browse query) while records are
  // still missing, each question goes in a packet of its own from then on. Names that never
  // answer anything (a flood) are asked as before.
  bool one_question_per_packet() const { return queries >= kCombinedQueries && answered; }
  static constexpr std::uint8_t kCombinedQueries = 1;
  static Duration first_interval();
  // When the querier must look at it next: its next query, or the end of the attempt while
  // callers wait.
  TimePoint next_deadline(TimePoint now, bool followed, bool complete) const;
};

// Every instance's resolution in time: the resolutions by when they must be looked at next, the
// pacing of their questions, the resolves that wait for an instance, and the results not yet
// polled.
class ResolutionSchedule {
 public:
  explicit ResolutionSchedule(Duration timeout) : timeout_(timeout) {}

  // A new attempt, whose first query goes at `first_query`, or after the first-query delay.
  void start(Resolution& resolution, TimePoint now, TimePoint first_query) const;
  void start_after_delay(Resolution& resolution, TimePoint now, Random& rng) const;

  // The resolution's place in the index, after it or what it depends on changed: whether its
  // instance is followed, and complete.
  void reschedule(Resolution& resolution, TimePoint now, bool followed, bool complete);
  // Its instance is about to go.
  void forget(Resolution& resolution);
  // The resolutions to look at by `t`, earliest first.
  std::vector<Resolution*> due(TimePoint t) const;
  TimePoint next_deadline() const;

  // Resolution questions are what the querier asks on its own initiative for each new name, so
  // they are paced, whatever arrives: at most one round every kResolvePacing, of at most
  // kResolvesPerRound instances (they fit one packet with the browse questions). What comes due
  // between rounds waits for the next one. In a round, instances in their first attempt go
  // first, shared between their sources (the addresses their PTRs came from): each source in
  // turn, the one due earliest first, gets a place for its earliest, so a device that floods
  // names gets its share of a round and no more. One that does not fit waits for the next round,
  // and a later retry of a followed instance that does not fit is skipped (its back-off goes on),
  // so a flood of names that never complete costs a few packets a second, not one per datagram,
  // and no backlog.
  // Of those looked at (`due`), the ones whose missing records are asked for now (`asking`) and
  // whose query may leave by `horizon`: those that ask in this round.
  template <typename Asking>
  std::vector<Resolution*> paced(const std::vector<Resolution*>& looked_at, TimePoint now,
                                 TimePoint horizon, Asking&& asking) {
    std::vector<Resolution*> due;
    for (Resolution* r : looked_at) {
      if (asking(*r) && r->may_ask(now, horizon)) {
        due.push_back(r);
      }
    }
    return pace(std::move(due), now);
  }

  ResolveId new_id() { return next_id_++; }
  // The resolve waits for this resolution.
  void wait(ResolveId id, Resolution& resolution);
  // It no longer waits: the resolution it waited for, or null when it was not waiting.
  Resolution* cancel(ResolveId id);
  // A result that needs no wait.
  void answer(ResolveId id, std::optional<ServiceInfo> info) {
    results_.push_back(ResolveResult{id, std::move(info)});
  }
  // Every resolve waiting for this resolution gets `info` (nothing: it gave up). False when none
  // waited.
  bool answer_waiting(Resolution& resolution, const std::optional<ServiceInfo>& info);
  // Waiting resolves whose attempt ended get nothing: the resolutions they waited for, and those
  // holding an event back.
  std::vector<Resolution*> give_up(TimePoint now);
  std::optional<ResolveResult> poll();

 private:
  std::vector<Resolution*> pace(std::vector<Resolution*> due, TimePoint now);

  Duration timeout_;
  std::map<std::pair<TimePoint, std::uint64_t>, Resolution*> index_;
  std::unordered_map<ResolveId, Resolution*> waiting_;
  TimePoint paced_until_ = TimePoint::min();  // no resolution round before this
  std::deque<ResolveResult> results_;
  ResolveId next_id_ = 1;
};

}  // namespace discovery::core
