// What an instance looks like from its cached records: the link it is shown from, its view there,
// and what is still missing.
#include "discovery/core/service_view.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "discovery/core/address_choice.hpp"
#include "discovery/core/ip_address.hpp"
#include "discovery/core/shared_host.hpp"

namespace discovery::core {

using wire::RrType;

// Turns the cached records of an instance into what clients see, one link at a time. choose_source
// picks the link, view_on builds a View from that link's cache alone, and add_missing_questions
// reads the View to decide what to ask next. The target in the SRV leads to the addresses, so
// without an SRV neither addresses nor address questions are possible. Views are built afresh from
// the cache on each call, and same_content tells whether two results differ for a listener.
std::uint32_t choose_source(const Instance& in, const Links& links) {
  const Link* current = find_link(links, in.source);
  if (in.has_ptr()) {
    if (current == nullptr || !in.holds_ptr_on(in.source)) {
      return in.holds_ptr_on(in.ptr_interface) ? in.ptr_interface : in.ptr_interfaces.back();
    }
    return in.source;
  }
  // Without a PTR, an SRV is what keeps the current link; a TXT alone does not, and the search
  // below then runs over all links.
  if (current != nullptr && !current->cache.group(in.name, RrType::SRV).empty()) {
    return in.source;
  }
  // TXT records are looked at only when no link holds an SRV, so an older SRV wins over a newer
  // TXT. On equal times the link visited first is kept.
  for (RrType type : {RrType::SRV, RrType::TXT}) {
    const CachedRecord* newest = nullptr;
    std::uint32_t source = 0;
    for (const auto& [index, s] : links) {
      for (const CachedRecord* r : s->cache.group(in.name, type)) {
        if (newest == nullptr || r->life.received() > newest->life.received()) {
          newest = r;
          source = index;
        }
      }
    }
    if (newest != nullptr) {
      return source;
    }
  }
  return 0;
}

View view_of(const Instance& in, const Links& links) { return view_on(in, links, in.source); }

View view_on(const Instance& in, const Links& links, std::uint32_t index) {
  View v;
  v.info.name = in.name.to_dotted();
  const Link* s = find_link(links, index);
  if (s == nullptr) {
    return v;
  }
  // Records being replaced or said goodbye to count only when nothing else is left.
  auto best = [&](RrType type) {
    const CachedRecord* chosen = nullptr;
    for (const CachedRecord* r : s->cache.group(in.name, type)) {
      if (chosen == nullptr || (chosen->life.ending() != r->life.ending()
                                    ? chosen->life.ending()
                                    : r->life.received() > chosen->life.received())) {
        chosen = r;
      }
    }
    return chosen;
  };
  const CachedRecord* srv = best(RrType::SRV);
  const CachedRecord* txt = best(RrType::TXT);
  v.has_txt = txt != nullptr;
  if (txt != nullptr) {
    v.info.txt = parse_txt(std::get<wire::TxtData>(txt->rr.data));
  }
  if (srv == nullptr) {
    return v;
  }
  const auto& data = std::get<wire::SrvData>(srv->rr.data);
  v.has_srv = true;
  v.target = data.target;
  v.info.server = data.target.to_dotted();
  v.info.port = data.port;
  // IPv4 first, then IPv6, each in the order received.
  std::vector<const CachedRecord*> found;
  for (RrType type : {RrType::A, RrType::AAAA}) {
    const auto group = s->cache.group(data.target, type);
    const std::size_t from = found.size();
    found.insert(found.end(), group.begin(), group.end());
    std::sort(
        found.begin() + static_cast<std::ptrdiff_t>(from), found.end(),
        [](const CachedRecord* x, const CachedRecord* y) { return x->first_seen < y->first_seen; });
  }
  const bool all_ending = std::all_of(found.begin(), found.end(),
                                      [](const CachedRecord* r) { return r->life.ending(); });
  std::erase_if(found,
                [all_ending](const CachedRecord* r) { return r->life.ending() && !all_ending; });
  // Each family's addresses of the device that sent the instance's records first, without those
  // of other devices sharing its host name (shared_host.hpp).
  const auto v6_begin = std::find_if(
      found.begin(), found.end(), [](const CachedRecord* r) { return r->rr.type == RrType::AAAA; });
  std::vector<const CachedRecord*> v4(found.begin(), v6_begin);
  std::vector<const CachedRecord*> v6(v6_begin, found.end());
  order_by_sender(&v4, srv, txt);
  order_by_sender(&v6, srv, txt);
  // Then those the laptop can reach on this link (address_choice.hpp).
  reachable_first(&v4, s->info);
  reachable_first(&v6, s->info);
  found = std::move(v4);
  found.insert(found.end(), v6.begin(), v6.end());
  for (const CachedRecord* r : found) {
    std::string text;
    if (r->rr.type == RrType::A) {
      v.has_v4 = true;
      text = IpAddress::v4(std::get<wire::AData>(r->rr.data).address).to_string();
    } else {
      const IpAddress a = IpAddress::v6(std::get<wire::AaaaData>(r->rr.data).address);
      text = a.to_string();
      if (a.is_link_local()) {
        text += '%';
        text += s->info.scope;
      }
    }
    v.info.addresses.push_back(std::move(text));
  }
  v.complete = txt != nullptr && !v.info.addresses.empty();
  return v;
}

void add_missing_questions(const Instance& in, const View& view, QuestionList* questions) {
  if (!view.has_srv) {
    questions->add(in.name, RrType::SRV);
  }
  if (!view.has_txt) {
    questions->add(in.name, RrType::TXT);
  }
  // One address of either family is enough, in line with `complete`: a host with only IPv4 is not
  // asked for AAAA again.
  if (view.has_srv && view.info.addresses.empty()) {
    questions->add(view.target, RrType::A);
    questions->add(view.target, RrType::AAAA);
  }
}

TxtRecord parse_txt(const wire::TxtData& txt) {
  TxtRecord out;
  for (const std::string& item : txt.strings) {
    const std::size_t eq = item.find('=');
    // Without '=' `eq` is npos and the whole string is the key. "a=b=c" gives key "a" and value
    // "b=c", "a=" gives an empty value, "a" gives none, and "=x" is skipped.
    std::string key = item.substr(0, eq);
    if (key.empty()) {
      continue;
    }
    std::optional<std::string> value;
    if (eq != std::string::npos) {
      value = item.substr(eq + 1);
    }
    out.emplace(std::move(key), std::move(value));  // keeps the first occurrence
  }
  return out;
}

bool same_content(const ServiceInfo& a, const ServiceInfo& b) {
  if (a.server != b.server || a.port != b.port || a.txt != b.txt ||
      a.addresses.size() != b.addresses.size()) {
    return false;
  }
  // Sorted copies leave the callers' address order untouched; the instance name is not compared.
  std::vector<std::string> x = a.addresses;
  std::vector<std::string> y = b.addresses;
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  return x == y;
}

}  // namespace discovery::core
