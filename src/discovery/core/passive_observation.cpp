// Other hosts' queries: duplicate question suppression and passive failure observation.
#include "discovery/core/passive_observation.hpp"

#include <span>
#include <unordered_set>

#include "discovery/core/acceptance.hpp"
#include "discovery/core/known_answers.hpp"

namespace discovery::core {

using wire::RrType;

void observe_query(Link& s, const wire::Message& query, const Datagram& d, OneShotFamilies one_shot,
                   BrowseSchedule& browse_schedule, const KnownAnswerPolicy& known_answers,
                   TimePoint now) {
  if (!accept_query(query.header, d) || !query.authorities.empty()) {
    return;
  }
  if (!one_shot.on(d.source.family)) {
    for (const wire::Question& q : query.questions) {
      // Answers to a question that wants unicast go to its asker alone, so it cannot stand in for
      // ours.
      if (q.unicast_response || q.qclass != wire::kClassIn || q.type != RrType::PTR) {
        continue;
      }
      for (std::size_t i = 0; i < browse_schedule.browses().size(); ++i) {
        if (browse_schedule.browses()[i].type_name == q.name &&
            known_answers_within_ours(s.cache, query, q, now, known_answers)) {
          browse_schedule.asked_by_other(s.info.index, d.source.family, i, now);
        }
      }
    }
  }
  // Records the asker listed as known answers need not be sent again by their owner, so silence
  // about them is no sign of failure.
  std::unordered_set<const CachedRecord*> known;
  for (const wire::ResourceRecord& rr : query.answers) {
    if (const CachedRecord* r = s.cache.find(rr)) {
      known.insert(r);
    }
  }
  // Each group of records is looked at once per query, however often it is asked for.
  std::unordered_set<const void*> visited;
  static constexpr RrType kAnyTypes[] = {RrType::PTR, RrType::SRV, RrType::TXT, RrType::A,
                                         RrType::AAAA};
  for (const wire::Question& q : query.questions) {
    if (q.unicast_response || q.qclass != wire::kClassIn) {
      continue;
    }
    // A question names one type, viewed in place; ANY widens it to the types in kAnyTypes, each
    // looked up as its own group.
    std::span<const RrType> types(&q.type, 1);
    if (q.type == RrType::ANY) {
      types = kAnyTypes;
    }
    for (RrType type : types) {
      const auto group = s.cache.group(q.name, type);
      // The address of a group's data identifies it: a query asking both SRV and ANY for one name
      // reaches the SRV group twice but counts one unanswered query. Empty groups are skipped
      // first, having no record to identify them.
      if (group.empty() || !visited.insert(group.data()).second) {
        continue;
      }
      for (CachedRecord* r : group) {
        if (known.count(r) == 0 && r->heard_on(d.source.family, now)) {
          // The life is changed through the cache, not directly on the record, because the cache
          // indexes its records by deadline.
          s.cache.change(r, [&](RecordLifetime& life) { life.unanswered_query(now); });
        }
      }
    }
  }
}

}  // namespace discovery::core
