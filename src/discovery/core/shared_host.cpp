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

HostSenders::HostSenders(const InstanceTable& instances, std::uint64_t hash_seed,
                         std::size_t walked)
    : instances_(instances), walked_(walked), hosts_(0, KeyHash{hash_seed}) {}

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

std::size_t HostSenders::KeyHash::operator()(const Key& key) const {
  return key.second.hash(seed ^ (0x9e3779b97f4a7c15ULL * (key.first + 1)));
}

void HostSenders::Host::count(const Senders& senders, int by) {
  const auto add = [by](auto& counts, const auto& k) {
    auto pos = counts.try_emplace(k, 0).first;
    pos->second += static_cast<std::size_t>(by);  // wraps back for -1
    if (pos->second == 0) {
      counts.erase(pos);
    }
  };
  records += static_cast<std::size_t>(by);
  for (std::size_t i = 0; i < senders.size(); ++i) {
    if (senders[i]) {
      add(by_sender[i], *senders[i]);
    }
  }
  if (senders[0] && senders[1]) {
    add(by_pair, std::pair{*senders[0], *senders[1]});
  }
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

HostSenders::Senders HostSenders::senders_of(const CachedRecord& r) {
  Senders senders;
  for (std::size_t i = 0; i < senders.size(); ++i) {
    if (r.heard[i] != TimePoint::min()) {
      senders[i] = r.from[i];
    }
  }
  return senders;
}

template <typename F>
void HostSenders::for_each_srv(const RecordCache& cache, const wire::Name& host, F&& f) const {
  std::vector<const CachedRecord*> seen;  // an instance is the host's owner once per SRV record
  instances_.for_each_host_owner(host, [&](const Instance* in) {
    for (const CachedRecord* srv : cache.group(in->name, RrType::SRV)) {
      if (srv->life.ending() || !(std::get<wire::SrvData>(srv->rr.data).target == host) ||
          std::find(seen.begin(), seen.end(), srv) != seen.end()) {
        continue;
      }
      seen.push_back(srv);
      f(*srv);
    }
  });
}

HostSenders::Host* HostSenders::counted_host(std::uint32_t link, const RecordCache& cache,
                                             const wire::Name& host) const {
  auto key = Key{link, host};
  if (auto it = hosts_.find(key); it != hosts_.end()) {
    return &it->second;
  }
  if (instances_.host_owners(host) <= walked_) {
    return nullptr;
  }
  // From now on counted: what is cached on the link now is counted once.
  Host& h = hosts_.emplace(std::move(key), Host{}).first->second;
  instances_.for_each_host_owner(host, [&](const Instance* in) {
    for (const CachedRecord* srv : cache.group(in->name, RrType::SRV)) {
      if (srv->life.ending() || !(std::get<wire::SrvData>(srv->rr.data).target == host) ||
          counted_.count(srv) != 0) {
        continue;
      }
      const Senders senders = senders_of(*srv);
      h.count(senders, 1);
      counted_.emplace(srv, Counted{&h, link, senders});
    }
  });
  if (h.records == 0) {  // every one of them is ending: nothing to keep
    hosts_.erase(Key{link, host});
    return nullptr;
  }
  return &h;
}

void HostSenders::update(std::uint32_t link, const RecordCache& cache, const CachedRecord& r) {
  if (r.rr.type != RrType::SRV) {
    return;
  }
  remove(r);
  const wire::Name& host = std::get<wire::SrvData>(r.rr.data).target;
  Host* h = counted_host(link, cache, host);
  if (h == nullptr || r.life.ending() || counted_.count(&r) != 0) {
    return;  // not counted (a host of few), or no longer (a goodbye, or a newer one replaced it)
  }
  const Senders senders = senders_of(r);
  h->count(senders, 1);
  counted_.emplace(&r, Counted{h, link, senders});
}

void HostSenders::remove(const CachedRecord& r) {
  auto found = counted_.find(&r);
  if (found == counted_.end()) {
    return;
  }
  Host* h = found->second.host;
  const std::uint32_t link = found->second.link;
  h->count(found->second.senders, -1);
  counted_.erase(found);
  if (h->records == 0) {  // counted again if it is named by many again
    hosts_.erase(Key{link, std::get<wire::SrvData>(r.rr.data).target});
  }
}

bool HostSenders::separate_devices(std::uint32_t link, const RecordCache& cache,
                                   const CachedRecord& older, const IpAddress& source) const {
  if (older.sent_by(source)) {
    return false;
  }
  Host walked;
  const Host* found = counted_host(link, cache, older.rr.name);
  if (found == nullptr) {
    for_each_srv(cache, older.rr.name,
                 [&](const CachedRecord& srv) { walked.count(senders_of(srv), 1); });
    found = &walked;
  }
  const Host& h = *found;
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
