#pragma once

#include <chrono>
#include <vector>

#include "discovery/core/types.hpp"

namespace discovery::core {

// Resolving one instance (its SRV, TXT and the target's addresses). An attempt starts when the
// instance first appears (its PTR), or with the first resolve of a name never seen, and lasts the
// resolve time-out: callers waiting in `pending` then get nothing. Its missing records are asked
// for with back-off (20-120 ms, then 0.5 s, 1 s, ...); after the attempt, for as long as the
// instance is followed (present, and a client has an interest in it) and incomplete, at intervals
// that go on doubling up to once a minute.
struct Resolution {
  bool attempt = false;
  TimePoint deadline{};
  TimePoint next_query{};
  Duration interval{};
  TimePoint learnt_at{};  // when a new SRV, TXT or address was last learnt
  std::vector<ResolveId> pending;

  void start(TimePoint now, TimePoint first_query, Duration timeout);
  bool running(TimePoint now) const { return attempt && now < deadline; }
  bool gave_up(TimePoint now) const { return attempt && now >= deadline; }
  // Whether its missing records are asked for now.
  bool asking(TimePoint now, bool followed, bool complete) const {
    return attempt && !complete && (now < deadline || followed);
  }
  // A query for its missing records left: the next one after the current interval, which doubles.
  void queried(TimePoint now);
  // When the querier must look at it next: its next query, or the end of the attempt while
  // callers wait.
  TimePoint next_deadline(TimePoint now, bool followed, bool complete) const;
};

}  // namespace discovery::core
