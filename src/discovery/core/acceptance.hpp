#pragma once

#include "discovery/core/io.hpp"
#include "discovery/wire/message.hpp"

namespace discovery::core {

// Which datagrams the querier uses (RFC 6762 §6, §11, §18).

// §11: whatever was sent to the mDNS group came from this link, whatever its source address
// (devices on another subnet of the same link are found). What was sent to one of our unicast
// addresses (or where the OS did not say) must come from a subnet of the interface or from an
// IPv6 link-local address.
bool on_link(const Interface& itf, const Datagram& d);

// A response we use: QR set, OPCODE 0, RCODE 0, from port 5353, on-link (§6, §18.3, §18.11).
// One sent to our unicast address must also answer a query of ours that asked for unicast
// replies, sent within the last 2 s (§6: any other unicast response is silently ignored); we ask
// for them only with one-shot queries (§6.7), so `unicast_expected` says whether one left on the
// datagram's interface and family that recently.
bool accept_response(const wire::Header& header, const Interface& itf, const Datagram& d,
                     bool unicast_expected);

// Another host's query that we may learn from (passive failure observation, duplicate question
// suppression): OPCODE 0 and RCODE 0, from port 5353 (not a one-shot querier), and sent to the
// mDNS group, so that every host on the link saw it and could have answered it. A query sent to
// our unicast address was seen by us alone (the kernel hands it to one of the sockets sharing the
// port), so nobody's silence after it means anything. No TC either: its known answers go on in
// another packet, so whether it lists a record, or only records we would list, is not known.
bool accept_query(const wire::Header& header, const Datagram& d);

// Which records of a response are cached. A response is taken in kCachePasses passes over its
// answers and additionals: instances first, then what they lead to, so one packet can carry a
// whole service. Pass 0 takes the PTR records of a browsed type that name an instance of it (one
// label under the type), pass 1 the SRV and TXT records of known instances, pass 2 the address
// records of their hosts. Only class IN, and records the codec could parse.
inline constexpr int kCachePasses = 3;

// What the querier knows when a record is looked at (what earlier records stored may have
// changed it).
class KnownNames {
 public:
  virtual bool browsed(const wire::Name& type_name) const = 0;
  virtual bool instance(const wire::Name& name) const = 0;
  virtual bool host(const wire::Name& name) const = 0;

 protected:
  ~KnownNames() = default;
};

// Whether the record is cached in this pass.
bool cached_in_pass(const wire::ResourceRecord& rr, int pass, const KnownNames& known);

}  // namespace discovery::core
