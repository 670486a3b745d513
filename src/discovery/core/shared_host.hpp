#pragma once

#include <array>
#include <optional>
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
// Made for one response: the senders of a host's SRV records are looked up once and kept while
// it lasts (a response stores SRV records before any address, so they do not change meanwhile),
// so that many address records of one name cost one walk over the host's instances.
class SharedHostSenders final : public SharedHosts {
 public:
  SharedHostSenders(const InstanceTable& instances, const RecordCache& cache)
      : instances_(instances), cache_(cache) {}
  bool separate_devices(const CachedRecord& older, const IpAddress& source) const override;

 private:
  // Where one live SRV record naming the host was last received from, per family.
  struct Senders {
    std::array<TimePoint, 2> heard{TimePoint::min(), TimePoint::min()};
    std::array<IpAddress, 2> from{};
    bool sent_by(const IpAddress& source) const;
  };
  // The senders of the SRV records naming the host of an address record, looked up once per host.
  const std::vector<Senders>& srv_senders(const wire::ResourceRecord& address) const;

  const InstanceTable& instances_;
  const RecordCache& cache_;
  mutable std::optional<wire::Name> host_;  // whose SRV senders are kept
  mutable std::vector<Senders> senders_;
  mutable bool shared_ = false;  // two of them have no sender in common
};

// The order of one family's addresses of an instance (`addresses`, in the order received): the
// address its SRV or TXT was sent from comes first, then those brought by the same senders, then
// the others; and when any address came from the instance's senders, the others (another
// device's, sharing the host name) are left out. `srv` and `txt` are the instance's records shown
// (either may be null).
void order_by_sender(std::vector<const CachedRecord*>* addresses, const CachedRecord* srv,
                     const CachedRecord* txt);

}  // namespace discovery::core
