// Which socket holds which group membership, and when each is joined again.

#include "discovery/net/membership_plan.hpp"

#include <algorithm>

namespace discovery::net {
namespace {

using core::Family;

const core::IpAddress* get(const std::optional<core::IpAddress>& a) { return a ? &*a : nullptr; }

}  // namespace

MembershipPlan::MembershipPlan(MembershipBackend& backend, core::Duration renewal)
    : backend_(backend), renewal_(renewal) {}

void MembershipPlan::update(const std::vector<MembershipWant>& listed, Families on,
                            core::TimePoint now) {
  const auto family_on = [&](Family f) { return f == Family::v4 ? on.v4 : on.v6; };
  // Gone from the listing (or replaced by another interface with its index), or its family off.
  for (auto it = entries_.begin(); it != entries_.end();) {
    const std::uint32_t index = it->first.second;
    const auto found = std::find_if(listed.begin(), listed.end(),
                                    [index](const MembershipWant& w) { return w.index == index; });
    if (found != listed.end() && found->name == it->second.name && family_on(it->first.first)) {
      ++it;
      continue;
    }
    release(it->first, it->second);
    it = entries_.erase(it);
  }
  for (const MembershipWant& want : listed) {
    for (const Family family : {Family::v4, Family::v6}) {
      if (!family_on(family)) continue;
      const Key key{family, want.index};
      const bool has = family == Family::v4 ? want.v4.has_value() : want.v6;
      auto it = entries_.find(key);
      if (it == entries_.end()) {
        if (!has) continue;
        it = entries_.emplace(key, Entry{want.name, {}, false, {}}).first;
      }
      Entry& e = it->second;
      const std::optional<core::IpAddress> was = e.v4;
      if (want.v4) e.v4 = want.v4;  // without one, a membership by address keeps the old one
      e.v4_listed = want.v4.has_value();
      if (e.held) {
        // Held by the index, it stays as it is through any renumbering; held by an address, it
        // is joined again by the new one.
        if (e.held->address && e.v4 && !(was == e.v4)) join_again(key, e, now);
      } else if (has) {
        join_somewhere(key, e, now);
      }
    }
  }
}

bool MembershipPlan::renew(core::TimePoint now) {
  if (renewal_ <= core::Duration::zero()) return false;
  bool lost = false;
  for (auto& [key, e] : entries_) {
    if (!e.held || now - e.held->joined < renewal_) continue;
    if (e.held->address && !e.v4_listed) {
      // Joined by an address the interface does not have at the moment: it cannot be joined by
      // it now, and it is joined by the new one as soon as there is one. Its turn comes later.
      e.held->joined = now;
      continue;
    }
    if (!join_again(key, e, now)) lost = true;
  }
  return lost;
}

std::optional<core::TimePoint> MembershipPlan::next_renewal() const {
  if (renewal_ <= core::Duration::zero()) return std::nullopt;
  std::optional<core::TimePoint> next;
  for (const auto& [key, e] : entries_) {
    if (e.held && (!next || e.held->joined + renewal_ < *next)) next = e.held->joined + renewal_;
  }
  return next;
}

std::optional<std::size_t> MembershipPlan::holder(Family family, std::uint32_t index) const {
  const auto it = entries_.find({family, index});
  if (it == entries_.end() || !it->second.held) return std::nullopt;
  return it->second.held->socket;
}

void MembershipPlan::release(const Key& key, Entry& e) {
  if (!e.held) return;
  backend_.leave(key.first, e.held->socket, key.second, get(e.held->address));
  unhold(key.first, e);
}

void MembershipPlan::hold(Family family, Entry& e, std::size_t socket,
                          const std::optional<core::IpAddress>& address, core::TimePoint now) {
  e.held = Held{socket, address, now};
  ++sockets(family).count[socket];
}

void MembershipPlan::unhold(Family family, Entry& e) {
  Sockets& s = sockets(family);
  --s.count[e.held->socket];
  s.full[e.held->socket] = false;
  e.held.reset();
}

bool MembershipPlan::join_somewhere(const Key& key, Entry& e, core::TimePoint now) {
  Sockets& s = sockets(key.first);
  const std::size_t limit = std::max<std::size_t>(1, backend_.socket_limit(key.first));
  if (s.count.size() < limit) {
    s.count.resize(limit, 0);
    s.full.resize(limit, false);
  }
  for (std::size_t socket = 0; socket < limit; ++socket) {
    if (s.full[socket]) continue;
    std::optional<core::IpAddress> by_address;
    const JoinResult r = join_on(key, e, socket, nullptr, &by_address);
    if (r == JoinResult::joined) {
      hold(key.first, e, socket, by_address, now);
      return true;
    }
    if (r == JoinResult::failed) break;
    s.full[socket] = true;
    // A socket that takes none at all says what the next ones would say.
    if (s.count[socket] == 0) break;
  }
  ++failures_;
  return false;
}

bool MembershipPlan::join_again(const Key& key, Entry& e, core::TimePoint now) {
  const Held old = *e.held;
  unhold(key.first, e);
  std::optional<core::IpAddress> by_address;
  const JoinResult r = join_on(key, e, old.socket, get(old.address), &by_address);
  if (r == JoinResult::joined) {
    hold(key.first, e, old.socket, by_address, now);
    return true;
  }
  if (r == JoinResult::socket_full) sockets(key.first).full[old.socket] = true;
  return join_somewhere(key, e, now);
}

JoinResult MembershipPlan::join_on(const Key& key, const Entry& e, std::size_t socket,
                                   const core::IpAddress* joined_by,
                                   std::optional<core::IpAddress>* by_address) {
  const auto [family, index] = key;
  backend_.leave(family, socket, index, nullptr);
  if (joined_by != nullptr) backend_.leave(family, socket, index, joined_by);
  by_address->reset();
  JoinResult r = backend_.join(family, socket, index, nullptr);
  if (r == JoinResult::failed && family == Family::v4 && e.v4) {
    r = backend_.join(family, socket, index, &*e.v4);
    if (r == JoinResult::joined) *by_address = e.v4;
  }
  return r;
}

}  // namespace discovery::net
