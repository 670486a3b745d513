#pragma once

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
// from `source`, another came from one of the older record's senders, and no SRV came from both.
// So a device that changes its address and announces the new one (from its new address, with or
// without its SRV again) still ends its old one at once, as does any flush from a sender that
// brought no SRV of the host; only devices that each brought an instance of their own keep each
// other's addresses.
class SharedHostSenders final : public SharedHosts {
 public:
  SharedHostSenders(const InstanceTable& instances, const RecordCache& cache)
      : instances_(instances), cache_(cache) {}
  bool separate_devices(const CachedRecord& older, const IpAddress& source) const override;

 private:
  const InstanceTable& instances_;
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
