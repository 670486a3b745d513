// Resolution attempts, their back-off and their schedule, and the resolves waiting for them.
#include "discovery/core/resolution.hpp"

#include <algorithm>
#include <map>
#include <tuple>

#include "discovery/core/first_query.hpp"

namespace discovery::core {
namespace {

using namespace std::chrono_literals;

// §5.2: the first two queries at least 1 s apart, each interval at least double the one before,
// up to once an hour.
constexpr auto kFirstInterval = 1s;
constexpr auto kMaxInterval = std::chrono::minutes(60);
// Resolution rounds: at most one this often, of at most this many instances.
constexpr Duration kResolvePacing = 500ms;
constexpr std::size_t kResolvesPerRound = 24;

struct SourceBefore {
  bool operator()(const IpAddress& a, const IpAddress& b) const {
    return std::tie(a.family, a.bytes, a.scope_id) < std::tie(b.family, b.bytes, b.scope_id);
  }
};

// Orders resolutions (earliest due first) so that their sources take turns: first the earliest
// of each source, sources in the order of their earliest, then the second of each, and so on.
void share_between_sources(std::vector<Resolution*>::iterator begin,
                           std::vector<Resolution*>::iterator end) {
  // Per source: where its earliest stands, and how many of it are placed so far.
  std::map<IpAddress, std::pair<std::size_t, std::size_t>, SourceBefore> sources;
  // Each one's place: its turn within its source, then where its source's earliest stands.
  std::vector<std::tuple<std::size_t, std::size_t, Resolution*>> placed;
  for (auto it = begin; it != end; ++it) {
    auto& [earliest, count] =
        sources.try_emplace((*it)->source, static_cast<std::size_t>(it - begin), 0).first->second;
    placed.emplace_back(count++, earliest, *it);
  }
  // No two share a place: within a source turns differ, and sources differ by their earliest.
  std::sort(placed.begin(), placed.end(), [](const auto& x, const auto& y) {
    return std::tie(std::get<0>(x), std::get<1>(x)) < std::tie(std::get<0>(y), std::get<1>(y));
  });
  for (const auto& p : placed) {
    *begin++ = std::get<2>(p);
  }
}

}  // namespace

void Resolution::start(TimePoint now, TimePoint first_query, Duration timeout) {
  attempt = true;
  deadline = now + timeout;
  next_query = first_query;
  interval = kFirstInterval;
  queries = 0;
  answered = false;
}

Duration Resolution::first_interval() { return kFirstInterval; }

void Resolution::heard() { answered = answered || (attempt && queries > 0); }

void Resolution::learnt(TimePoint now, bool srv) {
  learnt_at = now;
  heard();
  if (srv && attempt) {
    next_query = std::min(next_query, now);
  }
}

void Resolution::queried(TimePoint now) {
  if (queries < kCombinedQueries) {
    ++queries;
  }
  next_query = now + interval;
  interval = std::min(interval * 2, Duration(kMaxInterval));
}

TimePoint Resolution::next_deadline(TimePoint now, bool followed, bool complete) const {
  TimePoint t = TimePoint::max();
  if (asking(now, followed, complete) && (followed || next_query < deadline)) {
    t = next_query;
  }
  if (!pending.empty() || holds_event) {
    t = std::min(t, deadline);
  }
  return t;
}

void ResolutionSchedule::start(Resolution& resolution, TimePoint now, TimePoint first_query) const {
  resolution.start(now, first_query, timeout_);
}

void ResolutionSchedule::start_after_delay(Resolution& resolution, TimePoint now,
                                           Random& rng) const {
  start(resolution, now, now + first_query_delay(rng));
}

void ResolutionSchedule::reschedule(Resolution& r, TimePoint now, bool followed, bool complete) {
  index_.erase({r.indexed_deadline, r.order});
  r.indexed_deadline = r.next_deadline(now, followed, complete);
  if (r.indexed_deadline != TimePoint::max()) {
    index_.emplace(std::pair{r.indexed_deadline, r.order}, &r);
  }
}

void ResolutionSchedule::forget(Resolution& r) { index_.erase({r.indexed_deadline, r.order}); }

std::vector<Resolution*> ResolutionSchedule::due(TimePoint t) const {
  std::vector<Resolution*> out;
  for (auto it = index_.begin(); it != index_.end() && it->first.first <= t; ++it) {
    out.push_back(it->second);
  }
  return out;
}

TimePoint ResolutionSchedule::next_deadline() const {
  return index_.empty() ? TimePoint::max() : index_.begin()->first.first;
}

std::vector<Resolution*> ResolutionSchedule::pace(std::vector<Resolution*> due, TimePoint now) {
  const auto firsts = std::stable_partition(due.begin(), due.end(),
                                            [now](const Resolution* r) { return r->running(now); });
  const bool round_now = now >= paced_until_;
  if (round_now) {
    share_between_sources(due.begin(), firsts);
  }
  const TimePoint next_round = round_now ? now + kResolvePacing : paced_until_;
  std::size_t room = round_now ? kResolvesPerRound : 0;
  std::vector<Resolution*> taken;
  for (Resolution* r : due) {
    if (room > 0) {
      --room;
      taken.push_back(r);
      continue;
    }
    if (!round_now || r->running(now)) {
      r->next_query = next_round;
    } else {
      r->queried(now);
    }
  }
  if (!taken.empty()) {
    paced_until_ = next_round;
  }
  return taken;
}

// Each waiting id is kept twice, in `pending` and in `waiting_`; cancel and answer_waiting remove
// it from both.
void ResolutionSchedule::wait(ResolveId id, Resolution& resolution) {
  resolution.pending.push_back(id);
  waiting_.emplace(id, &resolution);
}

Resolution* ResolutionSchedule::cancel(ResolveId id) {
  auto it = waiting_.find(id);
  if (it == waiting_.end()) {
    return nullptr;
  }
  Resolution* r = it->second;
  waiting_.erase(it);
  std::erase(r->pending, id);
  return r;
}

bool ResolutionSchedule::answer_waiting(Resolution& resolution,
                                        const std::optional<ServiceInfo>& info) {
  const bool any = !resolution.pending.empty();
  for (ResolveId id : resolution.pending) {
    waiting_.erase(id);
    results_.push_back(ResolveResult{id, info});
  }
  resolution.pending.clear();
  return any;
}

std::vector<Resolution*> ResolutionSchedule::give_up(TimePoint now) {
  std::vector<Resolution*> out;
  for (Resolution* r : due(now)) {
    if ((!r->pending.empty() || r->holds_event) && r->gave_up(now)) {
      answer_waiting(*r, std::nullopt);
      out.push_back(r);
    }
  }
  return out;
}

std::optional<ResolveResult> ResolutionSchedule::poll() {
  if (results_.empty()) {
    return std::nullopt;
  }
  ResolveResult r = std::move(results_.front());
  results_.pop_front();
  return r;
}

}  // namespace discovery::core
