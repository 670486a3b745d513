// One-shot polling: which instances the polls decide, and the polls they missed.
#include "discovery/core/one_shot.hpp"

#include <algorithm>

namespace discovery::core {

bool known_only_from_polls(const Instance& in, const Links& links, OneShotFamilies one_shot) {
  if (!one_shot.any()) {
    return false;
  }
  // With both families one-shot, no query is continuous, so no cached PTR needs looking up.
  if (one_shot.all()) {
    return true;
  }
  const wire::ResourceRecord ptr = ptr_record(in);
  // A link no longer in the table, or one whose cache lacks the PTR, counts as not maintaining it;
  // one maintained copy is enough to take the decision from the polls.
  return std::none_of(in.ptr_interfaces.begin(), in.ptr_interfaces.end(), [&](std::uint32_t i) {
    const Link* s = find_link(links, i);
    const CachedRecord* r = s == nullptr ? nullptr : s->cache.find(ptr);
    return r != nullptr && r->life.maintained();
  });
}

std::vector<Instance*> count_poll_misses(InstanceTable& instances, const wire::Name& type_name,
                                         TimePoint last_poll, const Links& links,
                                         OneShotFamilies one_shot) {
  std::vector<Instance*> gone;
  instances.for_each([&](Instance* in) {
    if (!in->present || !(in->type_name == type_name) ||
        !known_only_from_polls(*in, links, one_shot)) {
      return;
    }
    // A PTR seen exactly at last_poll counts as an answer. With kOneShotMisses at 2, one silent
    // poll keeps the instance and a second in a row returns it.
    if (in->last_ptr_seen < last_poll) {
      if (in->missed_poll() >= kOneShotMisses) {
        gone.push_back(in);
      }
    } else {
      in->poll_answered();
    }
  });
  return gone;
}

}  // namespace discovery::core
