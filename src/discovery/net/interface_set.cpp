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

InterfaceSet::InterfaceSet(std::vector<std::string> names, OneShot one_shot, core::Duration renewal)
    : names_(std::move(names)), one_shot_(one_shot), plan_(sockets_, renewal) {}

bool InterfaceSet::refresh(MdnsSocket* v4, MdnsSocket* v6) {
  return refresh(v4, v6, list_interfaces());
}

bool InterfaceSet::refresh(MdnsSocket* v4, MdnsSocket* v6, std::vector<core::Interface> listed) {
  sockets_.use(v4, v6);
  open_v4_ = v4 != nullptr;
  open_v6_ = v6 != nullptr;
  std::vector<core::Interface> taken;
  for (core::Interface& itf : listed) {
    if (!names_.empty() && std::find(names_.begin(), names_.end(), itf.name) == names_.end()) {
      continue;
    }
    // An interface whose link is down is taken up only once it is up; one in use keeps its
    // place, its memberships and its records while its link is away.
    const core::Interface* before = find(itf.index);
    if (!itf.link_up && (before == nullptr || before->name != itf.name)) continue;
    taken.push_back(std::move(itf));
  }

  std::vector<MembershipWant> wants;
  wants.reserve(taken.size());
  for (const core::Interface& itf : taken) {
    MembershipWant w{itf.index, itf.name, {}, itf.has_v6};
    if (const core::IpAddress* a = core::first_address(itf, core::Family::v4)) w.v4 = *a;
    wants.push_back(std::move(w));
  }
  plan_.update(wants, {open_v4_ && !one_shot_.v4, open_v6_ && !one_shot_.v6}, core::Clock::now());

  std::vector<core::Interface> next;
  for (core::Interface& itf : taken) {
    const core::Interface* before = find(itf.index);
    const bool known = before != nullptr && before->name == itf.name;
    apply_memberships(&itf);
    // An interface in use keeps its place while it has no usable family (its only address is
    // being replaced, or a join failed): what was learnt there stays until it expires, and the
    // family is asked on again as soon as it is back.
    if (itf.has_v4 || itf.has_v6 || known) next.push_back(std::move(itf));
  }
  const bool changed = !std::equal(next.begin(), next.end(), usable_.begin(), usable_.end(), same);
  usable_ = std::move(next);
  return changed;
}

bool InterfaceSet::renew(core::TimePoint now) {
  if (!plan_.renew(now)) return false;
  bool changed = false;
  for (core::Interface& itf : usable_) {
    const core::Interface before = itf;
    apply_memberships(&itf);
    itf.has_v4 = itf.has_v4 && before.has_v4;
    itf.has_v6 = itf.has_v6 && before.has_v6;
    changed = changed || !same(before, itf);
  }
  return changed;
}

void InterfaceSet::apply_memberships(core::Interface* itf) const {
  const auto usable = [&](core::Family family, bool open, bool one_shot) {
    return open && (one_shot || plan_.holds(family, itf->index));
  };
  itf->has_v4 = core::first_address(*itf, core::Family::v4) != nullptr &&
                usable(core::Family::v4, open_v4_, one_shot_.v4);
  itf->has_v6 = itf->has_v6 && usable(core::Family::v6, open_v6_, one_shot_.v6);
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
