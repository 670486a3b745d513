#pragma once

#include <cstdint>

#include "discovery/core/instance.hpp"
#include "discovery/core/link.hpp"
#include "discovery/core/question_list.hpp"
#include "discovery/service_info.hpp"
#include "discovery/wire/message.hpp"

namespace discovery::core {

// What an instance's cached records on one link make of it.
struct View {
  bool has_srv = false;
  bool has_txt = false;
  bool complete = false;  // TXT and at least one address
  bool has_v4 = false;    // an IPv4 address among them
  wire::Name target;
  ServiceInfo info;
};

// The link an instance takes its SRV, TXT and addresses from, so that a host on two links with
// same-named devices never shows one device's address with the other's MAC. It stays the same
// while it still holds the instance's PTR, so a device seen on two links does not flap; otherwise
// it is the one its PTR was last received on. An instance without PTR (resolved by name only)
// takes the link with its newest SRV, or TXT (0: none).
std::uint32_t choose_source(const Instance& in, const Links& links);

// What the instance's records on its source link make of it.
View view_of(const Instance& in, const Links& links);
// What its records on one link make of it.
View view_on(const Instance& in, const Links& links, std::uint32_t index);

// The questions still missing for a view of the instance: its SRV, its TXT, its target's
// addresses.
void add_missing_questions(const Instance& in, const View& view, QuestionList* questions);

// TXT strings as key/value pairs (RFC 6763 §6): "key=value", or "key" with no value; a string
// with an empty key is ignored; the first occurrence of a key wins.
TxtRecord parse_txt(const wire::TxtData& txt);

// Do two records of the same instance differ in what the listener sees: target, port, TXT or the
// set of addresses (their order is not a change)?
bool same_content(const ServiceInfo& a, const ServiceInfo& b);

}  // namespace discovery::core
