// Interface tracking and group membership for the mDNS sockets.

#include "discovery/net/interface_set.hpp"

#include <algorithm>

#include "discovery/net/interfaces.hpp"

namespace discovery::net {
namespace {

bool same(const core::Interface& a, const core::Interface& b) {
  if (a.index != b.index || a.name != b.name || a.has_v4 != b.has_v4 || a.has_v6 != b.has_v6 ||
      a.loopback != b.loopback || a.link_up != b.link_up || a.subnets.size() != b.subnets.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.subnets.size(); ++i) {
    if (!(a.subnets[i].address == b.subnets[i].address) ||
        a.subnets[i].prefix_length != b.subnets[i].prefix_length) {
      return false;
    }
  }
  return true;
}

}  // namespace

InterfaceSet::InterfaceSet(std::vector<std::string> names, OneShot one_shot)
    : names_(std::move(names)), one_shot_(one_shot) {}

bool InterfaceSet::refresh(MdnsSocket* v4, MdnsSocket* v6) {
  return refresh(v4, v6, list_interfaces());
}

bool InterfaceSet::refresh(MdnsSocket* v4, MdnsSocket* v6, std::vector<core::Interface> listed) {
  const auto join = [&](MdnsSocket& socket, const core::Interface& itf) {
    if (!socket.join(itf)) return true;
    ++join_failures_;  // the family stays off here until a later refresh joins
    return false;
  };
  // The IPv4 membership as it was joined: by index, or by the address recorded then.
  const auto leave_v4 = [&](const core::Interface& itf, const Membership& m) {
    core::Interface old = itf;
    old.subnets = {core::Subnet{m.v4_address, 32}};
    v4->leave(old);
  };

  std::vector<core::Interface> next;
  std::map<std::uint32_t, Membership> still;
  for (core::Interface& itf : listed) {
    if (!names_.empty() && std::find(names_.begin(), names_.end(), itf.name) == names_.end()) {
      continue;
    }
    // An interface whose link is down is taken up only once it is up; one in use keeps its
    // place, its memberships and its records while its link is away.
    const core::Interface* before = find(itf.index);
    const bool known = before != nullptr && before->name == itf.name;
    if (!itf.link_up && !known) {
      continue;
    }
    Membership m;
    if (auto it = joined_.find(itf.index); it != joined_.end() && it->second.name == itf.name) {
      m = it->second;
      joined_.erase(it);
    }
    m.name = itf.name;

    // One membership per interface and family, kept while the family has an address there; a
    // family whose join failed is joined again at every refresh until it succeeds.
    const core::IpAddress* address4 = core::first_address(itf, core::Family::v4);
    if (v4 == nullptr || address4 == nullptr) {
      if (m.v4 && v4 != nullptr && !one_shot_.v4) leave_v4(itf, m);
      m.v4 = false;
    } else if (!m.v4 || (MdnsSocket::kV4MembershipByAddress && !(m.v4_address == *address4))) {
      m.v4 = one_shot_.v4 || join(*v4, itf);
      m.v4_address = *address4;
    }
    const bool want6 = v6 != nullptr && itf.has_v6;
    if (!want6) {
      if (m.v6 && v6 != nullptr && !one_shot_.v6) v6->leave(itf);
      m.v6 = false;
    } else if (!m.v6) {
      m.v6 = one_shot_.v6 || join(*v6, itf);
    }

    itf.has_v4 = m.v4;
    itf.has_v6 = m.v6;
    // An interface in use that is still up keeps its place while it has no usable family (its
    // only address is being replaced, or a join failed): what was learnt there stays until it
    // expires, and the family is asked on again as soon as it is back.
    if (itf.has_v4 || itf.has_v6 || known) {
      next.push_back(itf);
    }
    still.emplace(itf.index, std::move(m));
  }
  // Interfaces that went away (or stopped being usable): leave where they still exist.
  for (const auto& [index, m] : joined_) {
    core::Interface old;
    old.index = index;
    old.name = m.name;
    if (m.v4 && v4 != nullptr && !one_shot_.v4) leave_v4(old, m);
    if (m.v6 && v6 != nullptr && !one_shot_.v6) v6->leave(old);
  }
  joined_ = std::move(still);
  const bool changed = !std::equal(next.begin(), next.end(), usable_.begin(), usable_.end(), same);
  usable_ = std::move(next);
  return changed;
}

std::size_t InterfaceSet::in_use() const {
  return static_cast<std::size_t>(
      std::count_if(usable_.begin(), usable_.end(),
                    [](const core::Interface& i) { return i.has_v4 || i.has_v6; }));
}

const core::Interface* InterfaceSet::find(std::uint32_t index) const {
  for (const auto& itf : usable_) {
    if (itf.index == index) return &itf;
  }
  return nullptr;
}

}  // namespace discovery::net
