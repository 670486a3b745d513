#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "discovery/core/cache.hpp"
#include "discovery/core/instance.hpp"
#include "discovery/core/ip_address.hpp"

namespace discovery::core {

// Devices that share one host name. Embedded devices may ship with one factory host name for
// every unit and never defend it (RFC 6762 §9 calls that a conflict): each announces its own
// address for the name with the cache-flush bit, and the rule of §10.2 alone would let each
// device's announcement end the others' addresses in the cache, so that every instance showed
// the address of whichever device spoke last. A device is told by the sources of its packets:
// every cached record remembers the source that last brought it over each family.
//
// The cache-flush rule for address records: a record from `source` ends an older record of the
// same host name (received over a second before, as §10.2 says) unless the two are known to come
// from separate devices: the older one was not sent by `source`, a cached SRV naming the host came
// from one of the older record's senders and none from both, and either another SRV came from
// `source` or the name is known to be shared (SRVs of it came from devices with no sender in
// common). So a device that is alone with its name and changes its address still ends its old one
// at once (from its new address, with or without its SRV again); on a shared name a device's
// address is ended only by that device, and one that moves and announces only its address keeps
// its line's old one until its SRV comes from the new address.
//
// The senders of the live SRV records naming the host decide. A host named by a few SRV records
// (the usual case: one) has them looked up when asked; for one named by more, they are counted on
// each link as those records are cached, renewed, ended and erased (the querier tells it each
// time), so that the check costs a few look-ups however many SRV records name one host (thousands
// of devices may ship with one factory name), and memory is spent only where that is so. The
// name is known to be shared when no sender is common to all of its SRV records: some two of them
// then share none.
class HostSenders {
 public:
  // Hosts named by more than `walked` SRV records are counted. `hash_seed` seeds its hash tables
  // (see wire::seeded_hash).
  HostSenders(const InstanceTable& instances, std::uint64_t hash_seed,
              std::size_t walked = kWalked);
  // A record of link `link` (cached in `cache`) was cached, renewed or ended, or came back: an SRV
  // record is counted afresh as it is now (any other record: nothing).
  void update(std::uint32_t link, const RecordCache& cache, const CachedRecord& r);
  // The record is about to leave its cache.
  void remove(const CachedRecord& r);
  // The rule above, for an address record cached on `link` in `cache` and a newer one from
  // `source`.
  bool separate_devices(std::uint32_t link, const RecordCache& cache, const CachedRecord& older,
                        const IpAddress& source) const;

  static constexpr std::size_t kWalked = 8;

 private:
  struct AddressBefore {
    bool operator()(const IpAddress& a, const IpAddress& b) const;
  };
  struct PairBefore {
    bool operator()(const std::pair<IpAddress, IpAddress>& a,
                    const std::pair<IpAddress, IpAddress>& b) const;
  };
  using Senders = std::array<std::optional<IpAddress>, 2>;  // per family (v4, v6)
  // One host on one link: its live SRV records, how many came from each sender per family, and
  // how many from each pair of senders (those heard over both families).
  struct Host {
    std::size_t records = 0;
    std::array<std::map<IpAddress, std::size_t, AddressBefore>, 2> by_sender;
    std::map<std::pair<IpAddress, IpAddress>, std::size_t, PairBefore> by_pair;
    // Adds (+1) or takes away (-1) one record of these senders.
    void count(const Senders& senders, int by);
    // Records last received over the sender's family from it.
    std::size_t from(const IpAddress& sender) const;
    bool shared() const;
  };
  using Key = std::pair<std::uint32_t, wire::Name>;
  struct KeyHash {
    std::uint64_t seed = 0;
    std::size_t operator()(const Key& key) const;
  };
  // What an SRV record was counted as.
  struct Counted {
    Host* host = nullptr;
    std::uint32_t link = 0;
    Senders senders;
  };
  static Senders senders_of(const CachedRecord& r);
  // The live SRV records naming `host` in `cache`, each once, given to `f`.
  template <typename F>
  void for_each_srv(const RecordCache& cache, const wire::Name& host, F&& f) const;
  // The host's count on the link, made when it has more than walked_ SRV records; null otherwise.
  Host* counted_host(std::uint32_t link, const RecordCache& cache, const wire::Name& host) const;

  const InstanceTable& instances_;
  std::size_t walked_;
  mutable std::unordered_map<Key, Host, KeyHash> hosts_;
  mutable std::unordered_map<const CachedRecord*, Counted> counted_;
};

// The rule for one response's records on one link (what RecordCache::store asks).
class SharedHostSenders final : public SharedHosts {
 public:
  SharedHostSenders(const HostSenders& senders, std::uint32_t link, const RecordCache& cache)
      : senders_(senders), link_(link), cache_(cache) {}
  bool separate_devices(const CachedRecord& older, const IpAddress& source) const override {
    return senders_.separate_devices(link_, cache_, older, source);
  }

 private:
  const HostSenders& senders_;
  std::uint32_t link_;
  const RecordCache& cache_;
};

// The order of one family's addresses of an instance (`addresses`, in the order received): the
// address its SRV or TXT was sent from comes first, then those brought by the same senders, then
// the others; and when any address came from the instance's senders, the others (another
// device's, sharing the host name) are left out. `srv` and `txt` are the instance's records shown
// (either may be null).
void order_by_sender(std::vector<const CachedRecord*>* addresses, const CachedRecord* srv,
                     const CachedRecord* txt);

}  // namespace discovery::core
