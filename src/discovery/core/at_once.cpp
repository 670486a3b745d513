// Browse queries asked at once: their delay and back-off.
#include "discovery/core/at_once.hpp"

#include <algorithm>

#include "discovery/core/first_query.hpp"

namespace discovery::core {
namespace {

using namespace std::chrono_literals;

// At least this long between two queries on an interface and family (§5.2).
constexpr Duration kMinQueryGap = 1s;
// The gap between queries asked at once doubles up to this.
constexpr Duration kMaxAtOnceGap = 60min;
// A trigger this long after the last query asked at once (or twice the running gap, when that is
// longer) starts afresh at the shortest gap; a sooner one means triggers keep coming.
constexpr Duration kCalm = 30s;

}  // namespace

TimePoint AtOnceQueries::due(const State& s) {
  TimePoint t = s.earliest;
  if (s.last_query != TimePoint::min()) {
    t = std::max(t, s.last_query + kMinQueryGap);
  }
  if (s.last_at_once != TimePoint::min()) {
    t = std::max(t, s.last_at_once + s.gap);
  }
  return t;
}

void AtOnceQueries::trigger(std::uint32_t interface, Family family, TimePoint now, Duration delay) {
  State& s = states_[{interface, family}];
  if (s.pending) {
    return;
  }
  s.pending = true;
  s.earliest = now + delay;
  if (s.last_at_once == TimePoint::min()) {
    s.gap = kMinQueryGap;
  } else if (now - s.last_at_once > std::max(kCalm, s.gap * 2)) {
    s.gap = kMinQueryGap;  // calm since the last one: no back-off
  } else {
    s.gap = std::min(s.gap * 2, kMaxAtOnceGap);
  }
}

void AtOnceQueries::trigger_link(const Interface& link, TimePoint now, bool v4, bool v6,
                                 Random& rng) {
  const Duration delay = first_query_delay(rng);  // the families of a link go together
  if (v4 && link.has_v4) {
    trigger(link.index, Family::v4, now, delay);
  }
  if (v6 && link.has_v6) {
    trigger(link.index, Family::v6, now, delay);
  }
}

void AtOnceQueries::query_sent(std::uint32_t interface, Family family, TimePoint now) {
  states_[{interface, family}].last_query = now;
}

std::vector<AtOnceQueries::Key> AtOnceQueries::take_due(TimePoint now) {
  std::vector<Key> out;
  for (auto& [key, s] : states_) {
    if (s.pending && due(s) <= now) {
      s.pending = false;
      out.push_back(key);
    }
  }
  return out;
}

void AtOnceQueries::asked(std::uint32_t interface, Family family, TimePoint now) {
  states_[{interface, family}].last_at_once = now;
}

void AtOnceQueries::forget_interface(std::uint32_t interface) {
  std::erase_if(states_, [&](const auto& entry) { return entry.first.first == interface; });
}

TimePoint AtOnceQueries::next_deadline() const {
  TimePoint t = TimePoint::max();
  for (const auto& [key, s] : states_) {
    if (s.pending) {
      t = std::min(t, due(s));
    }
  }
  return t;
}

}  // namespace discovery::core
