// Which datagrams are used.
#include "discovery/core/acceptance.hpp"

#include <algorithm>
#include <variant>

namespace discovery::core {
namespace {

using wire::RrType;

// The codec gives known types their parsed form; anything else is not used.
bool structured(const wire::ResourceRecord& rr) {
  // The type and the parsed form have to agree: a record marked SRV whose data is held in another
  // alternative is refused, so a stored record of these types has the form its type promises.
  switch (rr.type) {
    case RrType::SRV:
      return std::holds_alternative<wire::SrvData>(rr.data);
    case RrType::TXT:
      return std::holds_alternative<wire::TxtData>(rr.data);
    case RrType::A:
      return std::holds_alternative<wire::AData>(rr.data);
    case RrType::AAAA:
      return std::holds_alternative<wire::AaaaData>(rr.data);
    default:
      return false;
  }
}

}  // namespace

bool on_link(const Interface& itf, const Datagram& d) {
  // The destination is optional; when it is unset, only the two source checks below can admit the
  // datagram.
  if (d.destination && d.destination->is_mdns_group()) {
    return true;
  }
  if (d.source.family == Family::v6 && d.source.is_link_local()) {
    return true;
  }
  return std::any_of(itf.subnets.begin(), itf.subnets.end(),
                     [&](const Subnet& net) { return net.contains(d.source); });
}

bool accept_response(const wire::Header& header, const Interface& itf, const Datagram& d,
                     bool unicast_expected) {
  // An unset destination does not count as unicast, so it needs no expected reply; on_link then
  // still demands a suitable source address.
  const bool to_unicast = d.destination && !d.destination->is_mdns_group();
  return header.is_response() && header.opcode() == 0 && header.rcode() == 0 &&
         d.source_port == kMdnsPort && (!to_unicast || unicast_expected) && on_link(itf, d);
}

bool accept_query(const wire::Header& header, const Datagram& d) {
  // Unlike a response, a query with an unset destination is refused.
  return !header.is_response() && header.opcode() == 0 && header.rcode() == 0 &&
         !header.truncated() && d.source_port == kMdnsPort && d.destination &&
         d.destination->is_mdns_group();
}

bool cached_in_pass(const wire::ResourceRecord& rr, int pass, const KnownNames& known) {
  if (rr.rrclass != wire::kClassIn) {
    return false;
  }
  switch (rr.type) {
    case RrType::PTR:
      if (pass == 0 && std::holds_alternative<wire::PtrData>(rr.data) && known.browsed(rr.name)) {
        const wire::Name& target = std::get<wire::PtrData>(rr.data).target;
        // With _http._tcp.local browsed (3 labels), Printer._http._tcp.local has 4 and that
        // parent, so it is taken. Comparing counts first means that parent() is asked only of a
        // name with at least one label.
        return target.label_count() == rr.name.label_count() + 1 && target.parent() == rr.name;
      }
      return false;
    case RrType::SRV:
    case RrType::TXT:
      return pass == 1 && structured(rr) && known.instance(rr.name);
    case RrType::A:
    case RrType::AAAA:
      return pass == 2 && structured(rr) && known.host(rr.name);
    default:
      return false;
  }
}

}  // namespace discovery::core
