// A link's state: outages, reconfirmation after it came back.
#include "discovery/core/link.hpp"

namespace discovery::core {
namespace {

using namespace std::chrono_literals;

// No datagram from another host on a link and family for this long, while devices were lost there
// unanswered: the network was out, and the next datagram says it is back.
constexpr Duration kOutage = 10s;
// Reconfirmation repeats: the first this long after the query that started it, then doubling.
constexpr Duration kReconfirmFirstRepeat = 1s;
constexpr int kReconfirmRepeats = 2;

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

void Reconfirmation::started(TimePoint now) {
  wanted = false;
  next = now + kReconfirmFirstRepeat;
  interval = kReconfirmFirstRepeat * 2;
  repeats_left = kReconfirmRepeats;
}

bool Reconfirmation::take_repeat(TimePoint horizon) {
  if (next > horizon) {
    return false;
  }
  // One repeat leaves now; those a late timer missed are not sent in a burst after it.
  do {
    if (--repeats_left <= 0) {
      next = TimePoint::max();
      break;
    }
    next += interval;
    interval *= 2;
  } while (next <= horizon);
  return true;
}

bool own_address(const Links& links, const IpAddress& address) {
  for (const auto& [index, link] : links) {
    for (const Subnet& net : link->info.subnets) {
      if (net.address.family == address.family && net.address.bytes == address.bytes) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace discovery::core
