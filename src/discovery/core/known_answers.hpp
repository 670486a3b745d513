#pragma once

#include <cstdint>
#include <vector>

#include "discovery/core/cache.hpp"
#include "discovery/core/question_list.hpp"
#include "discovery/wire/message.hpp"

namespace discovery::core {

// Known-answer suppression (RFC 6762 §7.1): a cached record is listed in our queries while its
// remaining TTL is over half the original, unless it is ending or in doubt, or the caller wants its
// answer again (the PTR of an instance that is still incomplete and asked for: its responder would
// leave out the answer, and with it the records we are missing). A record known only from a
// one-shot answer is not listed: it carries the short TTL responders give such answers, not its
// own.
template <typename WantedAgain>
bool listed_as_known(const CachedRecord& r, TimePoint now, const WantedAgain& wanted_again) {
  return !r.life.ending() && !r.life.in_doubt() && r.life.maintained() &&
         r.life.remaining_seconds(now) * 2 > static_cast<std::int64_t>(r.life.ttl()) &&
         !wanted_again(r);
}

// Known answers of instances no client wants (other makers' services) listed in one query at
// most: a flood of such names must not turn each of our queries into dozens of packets.
inline constexpr std::size_t kMaxUnclaimedKnownAnswers = 40;

// The known answers for the PTR questions of a query on one interface's cache, each with the TTL
// that remains: every one of an instance a client wants (`policy.claimed`), then at most
// kMaxUnclaimedKnownAnswers of the others. `policy(r)`: the record's answer is wanted again.
template <typename Policy>
std::vector<wire::ResourceRecord> known_answers(const RecordCache& cache,
                                                const QuestionList& questions, TimePoint now,
                                                const Policy& policy) {
  std::vector<wire::ResourceRecord> known;
  std::vector<wire::ResourceRecord> unclaimed;
  for (const wire::Question& q : questions.list()) {
    if (q.type != wire::RrType::PTR) {
      continue;
    }
    for (const CachedRecord* r : cache.group(q.name, q.type)) {
      if (!listed_as_known(*r, now, policy)) {
        continue;
      }
      std::vector<wire::ResourceRecord>& out = policy.claimed(*r) ? known : unclaimed;
      if (&out == &unclaimed && unclaimed.size() >= kMaxUnclaimedKnownAnswers) {
        continue;
      }
      out.push_back(r->rr);
      out.back().ttl = static_cast<std::uint32_t>(r->life.remaining_seconds(now));
      out.back().cache_flush = false;
    }
  }
  known.insert(known.end(), unclaimed.begin(), unclaimed.end());
  return known;
}

// Duplicate question suppression (§7.3): another host's query asks `question` and lists no known
// answer to it that we would not list ourselves, so the answers it gets serve us too.
template <typename WantedAgain>
bool known_answers_within_ours(RecordCache& cache, const wire::Message& query,
                               const wire::Question& question, TimePoint now,
                               const WantedAgain& wanted_again) {
  for (const wire::ResourceRecord& rr : query.answers) {
    if (rr.type != question.type || !(rr.name == question.name)) {
      continue;
    }
    const CachedRecord* r = cache.find(rr);
    if (r == nullptr || !listed_as_known(*r, now, wanted_again)) {
      return false;
    }
  }
  return true;
}

}  // namespace discovery::core
