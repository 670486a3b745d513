// Resolution attempts and their back-off.
#include "discovery/core/resolution.hpp"

#include <algorithm>

namespace discovery::core {
namespace {

using namespace std::chrono_literals;

constexpr auto kFirstInterval = 500ms;
constexpr auto kMaxInterval = 60s;

}  // namespace

void Resolution::start(TimePoint now, TimePoint first_query, Duration timeout) {
  attempt = true;
  deadline = now + timeout;
  next_query = first_query;
  interval = kFirstInterval;
}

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

}  // namespace discovery::core
