// A link's state: outages.
#include "discovery/core/link.hpp"

namespace discovery::core {
namespace {

using namespace std::chrono_literals;

// No datagram from another host on a link and family for this long, while devices were lost there
// unanswered: the network was out, and the next datagram says it is back.
constexpr Duration kOutage = 10s;

}  // namespace

bool heard(InterfaceState& link, Family family, TimePoint now, bool one_shot) {
  TimePoint& last = link.last_heard[family == Family::v4 ? 0 : 1];
  const bool came_back = now - last >= kOutage && link.last_loss > last && !one_shot;
  last = now;
  return came_back;
}

void note_loss(Links& links, std::uint32_t index, TimePoint now) {
  if (auto found = links.find(index); found != links.end()) {
    found->second->last_loss = now;
  }
}

}  // namespace discovery::core
