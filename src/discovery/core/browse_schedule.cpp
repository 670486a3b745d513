// The browse query schedule.
#include "discovery/core/browse_schedule.hpp"

#include <algorithm>
#include <tuple>

#include "discovery/core/first_query.hpp"

namespace discovery::core {
namespace {

using namespace std::chrono_literals;

constexpr auto kFirstInterval = 1s;
constexpr auto kMaxInterval = 60min;
// Polls back off like continuous queries, but never further apart than this: they are what tells
// that a device heard only through them has gone (two missed in a row).
constexpr auto kMaxPollInterval = 32s;
// Another host's question counts as ours when ours is due this soon after it (§7.3).
constexpr auto kDuplicateQuestionWindow = 1s;

}  // namespace

bool BrowseSchedule::add(std::string_view type, TimePoint now, WantedFn wanted) {
  wire::Name name;
  // Text that does not parse and a type already present both leave the schedule untouched, so a
  // type name occurs at most once in browses_.
  if (!wire::Name::from_dotted(type, &name) || browsed(name)) {
    return false;
  }
  Browse b;
  b.type = std::string(type);
  b.type_name = std::move(name);
  b.started = now;
  // One random draw serves both cadences, so the first poll and the first continuous query fall at
  // the same moment.
  b.query.next = now + first_query_delay(rng_);
  b.query.interval = kFirstInterval;
  b.poll.next = b.query.next;
  b.poll.interval = kFirstInterval;
  b.wanted = std::move(wanted);
  browses_.push_back(std::move(b));
  return true;
}

const std::string& BrowseSchedule::type_for(const wire::Name& type_name) const {
  for (const Browse& b : browses_) {
    if (b.type_name == type_name) {
      return b.type;
    }
  }
  // Static because the function returns a reference, which has to outlive the call.
  static const std::string none;
  return none;
}

bool BrowseSchedule::wants(const wire::Name& type_name, const wire::Name& instance) const {
  for (const Browse& b : browses_) {
    if (b.type_name == type_name) {
      return !b.wanted || b.wanted(instance.to_dotted());
    }
  }
  // A type that is not browsed has no client to turn the instance down, so it counts as wanted.
  return true;
}

bool BrowseSchedule::browsed(const wire::Name& type_name) const {
  return std::any_of(browses_.begin(), browses_.end(),
                     [&](const Browse& b) { return b.type_name == type_name; });
}

std::vector<std::size_t> BrowseSchedule::due(Cadence cadence, TimePoint now,
                                             TimePoint horizon) const {
  std::vector<std::size_t> out;
  if (!in_use(cadence)) {
    return out;
  }
  for (std::size_t i = 0; i < browses_.size(); ++i) {
    const Browse& b = browses_[i];
    const Schedule& s = cadence == Cadence::continuous ? b.query : b.poll;
    // Before its first query a browse is compared with the horizon, so it can join a packet
    // leaving slightly early, but not before kFirstQueryMin has passed since its start. After that
    // only now counts, and the horizon is ignored.
    const bool due =
        s.asked ? s.next <= now : s.next <= horizon && now >= b.started + kFirstQueryMin;
    if (due) {
      out.push_back(i);
    }
  }
  return out;
}

// The next time uses the current interval, which is doubled only afterwards: continuous queries
// sent on time leave 1, 2, 4, 8 s apart. Polls do the same until they stay at 32 s.
void BrowseSchedule::sent(Cadence cadence, std::size_t i, TimePoint now) {
  Browse& b = browses_[i];
  if (cadence == Cadence::poll) {
    b.poll.asked = true;
    b.poll.next = now + b.poll.interval;
    b.poll.interval = std::min(b.poll.interval * 2, Duration(kMaxPollInterval));
    b.last_poll = now;
    return;
  }
  b.query.asked = true;
  b.query.last = now;
  b.query.next = now + b.query.interval;
  b.query.interval = std::min(b.query.interval * 2, Duration(kMaxInterval));
}

void BrowseSchedule::restart_after_loss(const wire::Name& type_name, TimePoint now) {
  for (Browse& b : browses_) {
    if (!(b.type_name == type_name)) {
      continue;
    }
    // The loss is noted even when the series is left alone, so the pause is measured from the
    // latest loss, not from the one that started the series.
    const TimePoint previous_loss = b.last_loss;
    b.last_loss = now;
    // The wait the series is in now. With the last query at 3 s and the next at 7 s it is 4 s, so
    // a loss within 4 s of the previous one changes nothing. Before the first query it runs from
    // the start of the browse.
    const Duration running = b.query.next - (b.query.asked ? b.query.last : b.started);
    if (previous_loss != TimePoint::min() && now - previous_loss <= running) {
      continue;  // the losses keep coming: the running series goes on
    }
    // The query is only ever moved forward; one due within a second keeps its time. The 1 s step
    // is already used up by next, so the interval stored for the step after it is 2 s.
    if (b.query.next > now + kFirstInterval) {
      b.query.next = now + kFirstInterval;
      b.query.interval = kFirstInterval * 2;
    }
  }
}

void BrowseSchedule::asked_by_other(std::uint32_t interface, Family family, std::size_t i,
                                    TimePoint now) {
  // The key holds the browse's position in browses_. Browses are only appended, so a position
  // keeps meaning the same type.
  asked_by_others_[{interface, family, i}] = now;
}

bool BrowseSchedule::asked_for_us(std::uint32_t interface, Family family, std::size_t i,
                                  TimePoint now) const {
  auto it = asked_by_others_.find({interface, family, i});
  return it != asked_by_others_.end() && now - it->second <= kDuplicateQuestionWindow;
}

bool BrowseSchedule::ask_at_once(std::uint32_t interface, Family family, TimePoint now) {
  // A fresh entry already holds now, so the inserted flag is needed to tell a first request from a
  // repeat at the same instant.
  auto [it, inserted] = asked_at_once_.try_emplace({interface, family}, now);
  if (!inserted && it->second == now) {
    return false;
  }
  it->second = now;
  for (std::size_t i = 0; i < browses_.size(); ++i) {
    asked_by_others_[{interface, family, i}] = now;
  }
  return true;
}

// Clears both maps, so an interface that returns under the same index is not held back by
// questions asked before it went.
void BrowseSchedule::forget_interface(std::uint32_t interface) {
  std::erase_if(asked_by_others_,
                [&](const auto& entry) { return std::get<0>(entry.first) == interface; });
  std::erase_if(asked_at_once_, [&](const auto& entry) { return entry.first.first == interface; });
}

TimePoint BrowseSchedule::next_deadline() const {
  // Stays at the maximum when nothing is browsed or no cadence is in use, meaning there is nothing
  // to wake for.
  TimePoint t = TimePoint::max();
  for (const Browse& b : browses_) {
    if (continuous_) {
      t = std::min(t, b.query.next);
    }
    if (polled_) {
      t = std::min(t, b.poll.next);
    }
  }
  return t;
}

}  // namespace discovery::core
