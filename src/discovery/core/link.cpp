// A link's state: outages, reconfirmation after it came back.
#include "discovery/core/link.hpp"

#include <algorithm>

namespace discovery::core {

namespace {

using namespace std::chrono_literals;

// A unicast response answers a one-shot query of ours sent at most this long before (§6).
constexpr Duration kUnicastAnswerWindow = 2s;

// No datagram from another host on a link and family for this long, while devices were lost there
// unanswered: the network was out, and the next datagram says it is back.
constexpr Duration kOutage = 10s;
// Reconfirmation repeats: the first this long after the query that started it, then doubling.
constexpr Duration kReconfirmFirstRepeat = 1s;
constexpr int kReconfirmRepeats = 2;

bool gained(const Interface& before, const Interface& after, Family family) {
  const bool usable = family == Family::v4 ? after.has_v4 : after.has_v6;
  const bool was_usable = family == Family::v4 ? before.has_v4 : before.has_v6;
  if (!usable) {
    return false;
  }
  return !was_usable ||
         std::any_of(after.subnets.begin(), after.subnets.end(), [&](const Subnet& net) {
           return net.address.family == family &&
                  (family == Family::v4 || net.address.is_link_local()) &&
                  std::none_of(before.subnets.begin(), before.subnets.end(),
                               [&](const Subnet& old) { return old.address == net.address; });
         });
}

}  // namespace

bool Link::unicast_expected(Family family, TimePoint now) const {
  const TimePoint sent = last_one_shot[family == Family::v4 ? 0 : 1];
  return sent != TimePoint::min() && now - sent <= kUnicastAnswerWindow;
}

bool heard(Link& link, Family family, TimePoint now, bool one_shot) {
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

LinkDiff diff_links(const Links& links, const std::vector<Interface>& given) {
  LinkDiff diff;
  // Each link as it stands while the set is gone through: as in use, then as last given.
  std::map<std::uint32_t, const Interface*> current;
  for (const auto& entry : links) {
    const std::uint32_t index = entry.first;
    const bool kept = std::any_of(given.begin(), given.end(),
                                  [&](const Interface& i) { return i.index == index; });
    if (kept) {
      current.emplace(index, &entry.second->info);
    } else {
      diff.removed.push_back(index);
    }
  }
  for (const Interface& i : given) {
    LinkChange change;
    change.given = &i;
    auto found = current.find(i.index);
    if (found == current.end()) {
      change.added = true;
      current.emplace(i.index, &i);
    } else {
      const Interface& before = *found->second;
      change.gained_v4 = gained(before, i, Family::v4);
      change.gained_v6 = gained(before, i, Family::v6);
      change.back = i.link_up && !before.link_up;
      change.gone = !i.link_up && before.link_up;
      found->second = &i;
    }
    diff.changes.push_back(change);
  }
  return diff;
}

void link_gone(Link& link) {
  link.reconfirm.next = TimePoint::max();
  for (CachedRecord* r : link.cache.snapshot()) {
    if (r->life.in_doubt()) {
      link.cache.change(r, [](RecordLifetime& life) { life.withdraw_doubt(); });
    }
  }
}

void start_reconfirmation(Link& link, TimePoint now) {
  for (CachedRecord* r : link.cache.snapshot()) {
    if (r->life.maintained()) {
      link.cache.change(r, [&](RecordLifetime& life) { life.reconfirm(now); });
    }
  }
  link.reconfirm.started(now);
}

void repeat_reconfirmation(Link& link, const std::vector<BrowseSchedule::Browse>& browses,
                           QuestionList* qs) {
  for (const BrowseSchedule::Browse& b : browses) {
    qs->add(b.type_name, wire::RrType::PTR);
  }
  for (CachedRecord* r : link.cache.snapshot()) {
    if (r->life.in_doubt() && !r->life.ending()) {
      qs->add(r->rr.name, r->rr.type);
    }
  }
}

}  // namespace discovery::core
