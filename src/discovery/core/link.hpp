#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "discovery/core/browse_schedule.hpp"
#include "discovery/core/cache.hpp"
#include "discovery/core/clock.hpp"
#include "discovery/core/io.hpp"
#include "discovery/core/ip_address.hpp"
#include "discovery/core/question_list.hpp"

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
struct Link {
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
  // Its cache counts in `budget`; `hash_seed` seeds its hash tables.
  Link(const Interface& i, CacheBudget& budget, TimePoint now, std::uint64_t hash_seed)
      : info(i), cache(budget, i.index, hash_seed), last_heard{now, now} {}

  // A unicast answer to a one-shot query of ours, sent here over `family`, may arrive now (§6).
  bool unicast_expected(Family family, TimePoint now) const;
};

// A datagram from another host arrived on this link and family (not one that queries one-shot:
// there nothing is expected unasked). True when the network has come back there: nothing had
// arrived for an outage's length while we were asking (devices were lost there unanswered in the
// meantime, which is also what allows a new series).
bool heard(Link& link, Family family, TimePoint now, bool one_shot);

// The links in use, by interface index.
using Links = std::map<std::uint32_t, std::unique_ptr<Link>>;

// The link of this index, or null when it is not in use.
inline const Link* find_link(const Links& links, std::uint32_t index) {
  auto it = links.find(index);
  return it == links.end() ? nullptr : it->second.get();
}

// Whether the address is one of ours, on any link: a datagram from it came from this host.
bool own_address(const Links& links, const IpAddress& address);

// A device was lost on this link because nobody answered for it.
void note_loss(Links& links, std::uint32_t index, TimePoint now);

// What one interface of a new set of interfaces is to the links in use.
struct LinkChange {
  const Interface* given = nullptr;  // in the set given
  bool added = false;                // not in use yet: a new link (its cache is empty)
  // A link in use: interfaces, families and addresses that became usable are asked at once (a
  // renumbered host may have missed answers); for IPv6 only a new link-local address counts, as
  // global and temporary ones come and go without any change to the link.
  bool gained_v4 = false;
  bool gained_v6 = false;
  bool back = false;  // its link came back
  bool gone = false;  // its link went away
};

// How a new set of interfaces differs from the links in use: the links it no longer has (by
// index), and one change per interface given, in the order given (an index given twice is new
// once, then compared with what was given before it).
struct LinkDiff {
  std::vector<std::uint32_t> removed;
  std::vector<LinkChange> changes;
};
LinkDiff diff_links(const Links& links, const std::vector<Interface>& given);

// The link went away: nothing is asked there until it is back, and what was in doubt there is
// not flushed for want of an answer that could not come; it is reconfirmed when it is back.
void link_gone(Link& link);

// The records a client wants on this link (browsed PTRs, and the records of instances a client
// resolved, which are the maintained ones) are put in doubt as the link's browse query asked at
// once leaves: with none of them among its known answers, every device still there answers it,
// and most send their other records along (RFC 6763 §12). The repeats ask for the rest.
void start_reconfirmation(Link& link, TimePoint now);

// A repeat of the link's new series: the browse questions again, with the answers confirmed
// since as known answers, and what is still in doubt there, all in one go.
void repeat_reconfirmation(Link& link, const std::vector<BrowseSchedule::Browse>& browses,
                           QuestionList* qs);

}  // namespace discovery::core
