// The wait for an instance's IPv4 address before it is shown.
#include "discovery/core/ipv4_wait.hpp"

#include <algorithm>

namespace discovery::core {
namespace {

using namespace std::chrono_literals;

constexpr Duration kIpv4Wait = 150ms;

}  // namespace

bool Ipv4Waits::waits(Instance* in, const View& v, const Links& links, TimePoint now) {
  const Link* s = find_link(links, in->source);
  // An incomplete view, an IPv4 address already there, or a source link that is unknown or has no
  // IPv4 leaves nothing to wait for. The list is not touched here.
  if (!v.complete || v.has_v4 || s == nullptr || !s->info.has_v4) {
    in->end_v4_wait();
    return false;
  }
  // A deadline once set is kept, even after it has passed, so repeated calls cannot extend the
  // wait: set at 0 ms, it is still 150 ms when asked at 100 ms.
  if (in->v4_wait_until == TimePoint{}) {
    in->wait_for_v4(now + kIpv4Wait);
    // An instance can still be listed from an earlier wait, and a second entry would make end()
    // return it twice.
    if (std::find(instances_.begin(), instances_.end(), in) == instances_.end()) {
      instances_.push_back(in);
    }
  }
  return now < in->v4_wait_until;
}

std::vector<Instance*> Ipv4Waits::end(TimePoint now) {
  std::vector<Instance*> ended;
  std::erase_if(instances_, [&](Instance* in) {
    // The wait was called off before its time, so the instance is dropped without being reported.
    if (in->v4_wait_until == TimePoint{}) {
      return true;
    }
    if (in->v4_wait_until > now) {
      return false;
    }
    ended.push_back(in);
    return true;
  });
  return ended;
}

TimePoint Ipv4Waits::next_deadline() const {
  TimePoint t = TimePoint::max();
  for (const Instance* in : instances_) {
    if (in->v4_wait_until != TimePoint{}) {
      t = std::min(t, in->v4_wait_until);
    }
  }
  return t;
}

}  // namespace discovery::core
