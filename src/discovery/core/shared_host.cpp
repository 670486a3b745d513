// Devices that share one host name: which cache-flushes end which address records, and which
// addresses an instance is shown by.
#include "discovery/core/shared_host.hpp"

#include <algorithm>
#include <array>
#include <tuple>
#include <variant>

namespace discovery::core {
namespace {

using wire::RrType;

// Whether `r` was last received from one of the sources `other` was last received from (cached
// records: `heard` and `from` per family, and sent_by).
template <typename R, typename Other>
bool shares_a_sender(const R& r, const Other& other) {
  for (std::size_t i = 0; i < other.from.size(); ++i) {
    if (other.heard[i] != TimePoint::min() && r.sent_by(other.from[i])) {
      return true;
    }
  }
  return false;
}

// The address an address record holds.
IpAddress address_of(const CachedRecord& r) {
  if (r.rr.type == RrType::A) {
    return IpAddress::v4(std::get<wire::AData>(r.rr.data).address);
  }
  return IpAddress::v6(std::get<wire::AaaaData>(r.rr.data).address);
}

// How an address record stands to the instance's records: 0, it holds the address one of them
// was sent from; 1, it was sent by the same source; 2, neither.
int rank(const CachedRecord& address, const std::array<const CachedRecord*, 2>& own) {
  const IpAddress held = address_of(address);
  int best = 2;
  for (const CachedRecord* r : own) {
    if (r == nullptr) {
      continue;
    }
    for (std::size_t i = 0; i < r->from.size(); ++i) {
      if (r->heard[i] == TimePoint::min()) {
        continue;
      }
      IpAddress source = r->from[i];
      source.scope_id = 0;  // record data carries no scope
      if (source == held) {
        return 0;
      }
    }
    if (shares_a_sender(address, *r)) {
      best = 1;
    }
  }
  return best;
}

}  // namespace

HostSenders::HostSenders(std::uint64_t hash_seed) : hosts_(0, HostKeyHash{hash_seed}) {}

bool HostSenders::AddressBefore::operator()(const IpAddress& a, const IpAddress& b) const {
  return std::tie(a.family, a.bytes, a.scope_id) < std::tie(b.family, b.bytes, b.scope_id);
}

bool HostSenders::PairBefore::operator()(const std::pair<IpAddress, IpAddress>& a,
                                         const std::pair<IpAddress, IpAddress>& b) const {
  const AddressBefore before;
  if (before(a.first, b.first)) return true;
  if (before(b.first, a.first)) return false;
  return before(a.second, b.second);
}

std::size_t HostSenders::HostKeyHash::operator()(
    const std::pair<std::uint32_t, wire::Name>& key) const {
  return key.second.hash(seed ^ (0x9e3779b97f4a7c15ULL * (key.first + 1)));
}

std::size_t HostSenders::Host::from(const IpAddress& sender) const {
  const auto& counts = by_sender[sender.family == Family::v4 ? 0 : 1];
  auto it = counts.find(sender);
  return it == counts.end() ? 0 : it->second;
}

// Some two records share no sender unless one sender is common to all of them: were two of them
// (a, b) and (c, d) with a != c, they must share b == d, and any third one shares with both only
// through that same b.
bool HostSenders::Host::shared() const {
  if (records < 2) {
    return false;
  }
  for (const auto& counts : by_sender) {
    if (counts.size() == 1 && counts.begin()->second == records) {
      return false;
    }
  }
  return true;
}

void HostSenders::count(std::uint32_t link, const wire::Name& host, const Senders& senders,
                        int by) {
  auto key = std::pair{link, host};
  auto it = hosts_.find(key);
  if (it == hosts_.end()) {
    if (by < 0) {
      return;
    }
    it = hosts_.emplace(std::move(key), Host{}).first;
  }
  Host& h = it->second;
  const auto add = [by](auto& counts, const auto& k) {
    auto [pos, made] = counts.try_emplace(k, 0);
    pos->second += static_cast<std::size_t>(by);  // wraps back for -1
    if (pos->second == 0) {
      counts.erase(pos);
    }
  };
  h.records += static_cast<std::size_t>(by);
  for (std::size_t i = 0; i < senders.size(); ++i) {
    if (senders[i]) {
      add(h.by_sender[i], *senders[i]);
    }
  }
  if (senders[0] && senders[1]) {
    add(h.by_pair, std::pair{*senders[0], *senders[1]});
  }
  if (h.records == 0) {
    hosts_.erase(it);
  }
}

void HostSenders::update(std::uint32_t link, const CachedRecord& r) {
  if (r.rr.type != RrType::SRV) {
    return;
  }
  const wire::Name& host = std::get<wire::SrvData>(r.rr.data).target;
  auto found = counted_.find(&r);
  if (found != counted_.end()) {
    count(found->second.link, host, found->second.senders, -1);
    counted_.erase(found);
  }
  if (r.life.ending()) {
    return;  // no longer counted: its device said goodbye to it, or a newer one replaced it
  }
  Senders senders;
  for (std::size_t i = 0; i < senders.size(); ++i) {
    if (r.heard[i] != TimePoint::min()) {
      senders[i] = r.from[i];
    }
  }
  count(link, host, senders, 1);
  counted_.emplace(&r, Counted{link, senders});
}

void HostSenders::remove(const CachedRecord& r) {
  auto found = counted_.find(&r);
  if (found == counted_.end()) {
    return;
  }
  count(found->second.link, std::get<wire::SrvData>(r.rr.data).target, found->second.senders, -1);
  counted_.erase(found);
}

bool HostSenders::separate_devices(std::uint32_t link, const CachedRecord& older,
                                   const IpAddress& source) const {
  if (older.sent_by(source)) {
    return false;
  }
  auto it = hosts_.find(std::pair{link, older.rr.name});
  if (it == hosts_.end()) {
    return false;  // no SRV names the host: nothing tells its devices apart
  }
  const Host& h = it->second;
  const bool from_source = h.from(source) > 0;
  bool from_older = false;
  for (std::size_t i = 0; i < older.from.size(); ++i) {
    from_older = from_older || (older.heard[i] != TimePoint::min() && h.from(older.from[i]) > 0);
  }
  // One SRV record from both: sent by `source` over its family and by the older record's sender
  // over the other (over the same family the two senders differ, or the older record would have
  // been sent by `source`).
  bool from_both = false;
  const std::size_t other = source.family == Family::v4 ? 1 : 0;
  if (from_source && older.heard[other] != TimePoint::min()) {
    const auto pair =
        other == 1 ? std::pair{source, older.from[other]} : std::pair{older.from[other], source};
    from_both = h.by_pair.count(pair) != 0;
  }
  return from_older && !from_both && (from_source || h.shared());
}

void order_by_sender(std::vector<const CachedRecord*>* addresses, const CachedRecord* srv,
                     const CachedRecord* txt) {
  if (addresses->size() < 2) {
    return;  // the usual case: nothing to order, nothing to leave out
  }
  const std::array<const CachedRecord*, 2> own{srv, txt};
  std::vector<std::pair<int, const CachedRecord*>> ranked;
  ranked.reserve(addresses->size());
  for (const CachedRecord* r : *addresses) {
    ranked.emplace_back(rank(*r, own), r);
  }
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  const bool own_device = !ranked.empty() && ranked.front().first < 2;
  addresses->clear();
  for (const auto& [r_rank, r] : ranked) {
    if (r_rank < 2 || !own_device) {
      addresses->push_back(r);
    }
  }
}

}  // namespace discovery::core
