// The wait for an instance's IPv4 address before it is shown.
#include "discovery/core/ipv4_wait.hpp"

namespace discovery::core {
namespace {

using namespace std::chrono_literals;

constexpr Duration kIpv4Wait = 150ms;

}  // namespace

bool Ipv4Waits::waits(Instance* in, const View& v, const Links& links, TimePoint now) {
  const Link* s = find_link(links, in->source);
  if (!v.complete || v.has_v4 || s == nullptr || !s->info.has_v4) {
    in->end_v4_wait();
    forget(in);
    return false;
  }
  if (in->v4_wait_until == TimePoint{}) {
    in->wait_for_v4(now + kIpv4Wait);
    if (keys_.count(in) == 0) {
      const Key key{in->v4_wait_until, ++begun_};
      keys_.emplace(in, key);
      by_end_.emplace(key, in);
    }
  }
  return now < in->v4_wait_until;
}

void Ipv4Waits::forget(Instance* in) {
  auto found = keys_.find(in);
  if (found != keys_.end()) {
    by_end_.erase(found->second);
    keys_.erase(found);
  }
}

std::vector<Instance*> Ipv4Waits::end(TimePoint now) {
  std::vector<Instance*> ended;
  while (!by_end_.empty() && by_end_.begin()->first.first <= now) {
    Instance* in = by_end_.begin()->second;
    by_end_.erase(by_end_.begin());
    keys_.erase(in);
    ended.push_back(in);
  }
  return ended;
}

TimePoint Ipv4Waits::next_deadline() const {
  return by_end_.empty() ? TimePoint::max() : by_end_.begin()->first.first;
}

}  // namespace discovery::core
