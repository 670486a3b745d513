#pragma once

#include "discovery/service_info.hpp"
#include "discovery/wire/message.hpp"

namespace discovery::core {

// TXT strings as key/value pairs (RFC 6763 §6): "key=value", or "key" with no value; a string
// with an empty key is ignored; the first occurrence of a key wins.
TxtRecord parse_txt(const wire::TxtData& txt);

// Do two records of the same instance differ in what the listener sees: target, port, TXT or the
// set of addresses (their order is not a change)?
bool same_content(const ServiceInfo& a, const ServiceInfo& b);

}  // namespace discovery::core
