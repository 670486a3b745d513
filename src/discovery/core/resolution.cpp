// Resolution attempts, their back-off and their schedule, and the resolves waiting for them.
#include "discovery/core/resolution.hpp"

#include <algorithm>

#include "discovery/core/first_query.hpp"
#include "discovery/core/instance.hpp"

namespace discovery::core {
namespace {

using namespace std::chrono_literals;

// §5.2: the first two queries at least 1 s apart, each interval at least double the one before,
// up to once an hour.
constexpr auto kFirstInterval = 1s;
constexpr auto kMaxInterval = std::chrono::minutes(60);

}  // namespace

void Resolution::start(TimePoint now, TimePoint first_query, Duration timeout) {
  attempt = true;
  deadline = now + timeout;
  next_query = first_query;
  interval = kFirstInterval;
}

Duration Resolution::first_interval() { return kFirstInterval; }

void Resolution::queried(TimePoint now) {
  next_query = now + interval;
  interval = std::min(interval * 2, Duration(kMaxInterval));
}

TimePoint Resolution::next_deadline(TimePoint now, bool followed, bool complete) const {
  TimePoint t = TimePoint::max();
  if (asking(now, followed, complete) && (followed || next_query < deadline)) {
    t = next_query;
  }
  if (!pending.empty()) {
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

void ResolutionSchedule::reschedule(Instance* in, TimePoint now) {
  Resolution& r = in->resolution;
  index_.erase({r.indexed_deadline, in});
  r.indexed_deadline = r.next_deadline(now, in->followed(), in->was_complete);
  if (r.indexed_deadline != TimePoint::max()) {
    index_.emplace(r.indexed_deadline, in);
  }
}

void ResolutionSchedule::forget(Instance* in) {
  index_.erase({in->resolution.indexed_deadline, in});
}

std::vector<Instance*> ResolutionSchedule::due(TimePoint t) const {
  std::vector<Instance*> out;
  for (auto it = index_.begin(); it != index_.end() && it->first <= t; ++it) {
    out.push_back(it->second);
  }
  return out;
}

TimePoint ResolutionSchedule::next_deadline() const {
  return index_.empty() ? TimePoint::max() : index_.begin()->first;
}

void ResolutionSchedule::wait(ResolveId id, Instance* in) {
  in->resolution.pending.push_back(id);
  waiting_.emplace(id, in);
}

Instance* ResolutionSchedule::cancel(ResolveId id) {
  auto it = waiting_.find(id);
  if (it == waiting_.end()) {
    return nullptr;
  }
  Instance* in = it->second;
  waiting_.erase(it);
  std::erase(in->resolution.pending, id);
  return in;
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

std::vector<Instance*> ResolutionSchedule::give_up(TimePoint now) {
  std::vector<Instance*> out;
  for (Instance* in : due(now)) {
    if (!in->resolution.pending.empty() && in->resolution.gave_up(now)) {
      answer_waiting(in->resolution, std::nullopt);
      out.push_back(in);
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
