#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "discovery/core/cache.hpp"
#include "discovery/core/net_types.hpp"
#include "discovery/core/types.hpp"

namespace discovery::core {

// A link that came back (its carrier or admin state, or the machine from sleep) starts a new
// browse series there and reconfirms what it holds (§10.3, §10.4): the next query asked at once
// there puts the records clients want in doubt (no known answers, flushed unless answered within
// 10 s), and two repeats follow, 1 s and then 2 s later, asking the browse questions again and
// whatever is still in doubt. After them the link follows the browse schedule again.
struct Reconfirmation {
  bool wanted = false;  // the link is back: the next query asked at once there starts it
  TimePoint next = TimePoint::max();  // the next repeat
  Duration interval{};
  int repeats_left = 0;

  // The query that put the records in doubt left now.
  void started(TimePoint now);
  // A repeat is due by `horizon`: it is taken, and the next one is after `horizon` (a late timer
  // skips the repeats it missed).
  bool take_repeat(TimePoint horizon);
};

// One link the querier uses: the interface as last given, the records learnt there, and what
// tells an outage on it.
struct InterfaceState {
  Interface info;
  RecordCache cache;
  // When a datagram from another host last arrived, per family (v4, v6).
  std::array<TimePoint, 2> last_heard{};
  // When a device was last lost here because nobody answered for it.
  TimePoint last_loss = TimePoint::min();
  // When a PTR refresh question last left here, per family (v4, v6).
  std::array<TimePoint, 2> last_ptr_refresh{TimePoint::min(), TimePoint::min()};
  // When a one-shot query (answered by unicast) last left here, per family (v4, v6).
  std::array<TimePoint, 2> last_one_shot{TimePoint::min(), TimePoint::min()};
  Reconfirmation reconfirm;
  InterfaceState(const Interface& i, std::size_t limit, TimePoint now)
      : info(i), cache(limit), last_heard{now, now} {}
};

// A datagram from another host arrived on this link and family (not one that queries one-shot:
// there nothing is expected unasked). True when the network has come back there: nothing had
// arrived for an outage's length while we were asking (devices were lost there unanswered in the
// meantime, which is also what allows a new series).
bool heard(InterfaceState& link, Family family, TimePoint now, bool one_shot);

// The links in use, by interface index.
using Links = std::map<std::uint32_t, std::unique_ptr<InterfaceState>>;

// The link of this index, or null when it is not in use.
inline const InterfaceState* find_link(const Links& links, std::uint32_t index) {
  auto it = links.find(index);
  return it == links.end() ? nullptr : it->second.get();
}

// Whether the address is one of ours, on any link: a datagram from it came from this host.
bool own_address(const Links& links, const IpAddress& address);

// A device was lost on this link because nobody answered for it.
void note_loss(Links& links, std::uint32_t index, TimePoint now);

}  // namespace discovery::core
