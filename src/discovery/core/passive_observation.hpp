#pragma once

#include "discovery/core/browse_schedule.hpp"
#include "discovery/core/clock.hpp"
#include "discovery/core/instance.hpp"
#include "discovery/core/io.hpp"
#include "discovery/core/link.hpp"
#include "discovery/core/one_shot.hpp"
#include "discovery/wire/message.hpp"

namespace discovery::core {

// Another host's query `query` (parsed from `d`) arrived on link s. What it tells us:
//   - duplicate question suppression (§7.3): a browse question of ours it asks, listing no known
//     answer we would not list ourselves, counts as asked for us there (not over a family that
//     queries one-shot: there our questions are not the ones answered by multicast);
//   - passive failure observation (§10.5): the records it should have been answered with, as far
//     as our cache knows, count an unanswered query, each only against the records heard over the
//     query's family (a device answers each family apart).
// A probe (records in the authority section) is a host claiming a name, not asking for answers
// (§8.1): nothing is learnt from it.
void observe_query(Link& s, const wire::Message& query, const Datagram& d, OneShotFamilies one_shot,
                   BrowseSchedule& browse_schedule, const KnownAnswerPolicy& known_answers,
                   TimePoint now);

}  // namespace discovery::core
