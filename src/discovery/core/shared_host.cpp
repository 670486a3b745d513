// Devices that share one host name: which cache-flushes end which address records, and which
// addresses an instance is shown by.
#include "discovery/core/shared_host.hpp"

#include <algorithm>
#include <array>
#include <variant>

namespace discovery::core {
namespace {

using wire::RrType;

// Whether `r` was last received from one of the sources `other` was last received from. Each is a
// cached record or the senders kept of one (`heard` and `from` per family, and sent_by).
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

bool SharedHostSenders::Senders::sent_by(const IpAddress& source) const {
  const std::size_t i = source.family == Family::v4 ? 0 : 1;
  return heard[i] != TimePoint::min() && from[i] == source;
}

const std::vector<SharedHostSenders::Senders>& SharedHostSenders::srv_senders(
    const wire::ResourceRecord& address) const {
  const wire::Name& host = address.name;
  if (host_ && *host_ == host) {
    return senders_;
  }
  host_ = host;
  senders_.clear();
  shared_ = false;
  instances_.for_each_owner(address, [&](const Instance* in) {
    for (const CachedRecord* srv : cache_.group(in->name, RrType::SRV)) {
      if (srv->life.ending() || !(std::get<wire::SrvData>(srv->rr.data).target == host)) {
        continue;
      }
      senders_.push_back(Senders{srv->heard, srv->from});
    }
  });
  for (const Senders& other : senders_) {
    if (!shares_a_sender(other, senders_.front())) {
      shared_ = true;
      break;
    }
  }
  return senders_;
}

bool SharedHostSenders::separate_devices(const CachedRecord& older, const IpAddress& source) const {
  if (older.sent_by(source)) {
    return false;
  }
  bool from_source = false;
  bool from_older = false;
  bool from_both = false;
  for (const Senders& srv : srv_senders(older.rr)) {
    const bool by_source = srv.sent_by(source);
    const bool by_older = shares_a_sender(srv, older);
    from_source = from_source || by_source;
    from_older = from_older || by_older;
    from_both = from_both || (by_source && by_older);
  }
  return from_older && !from_both && (from_source || shared_);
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
