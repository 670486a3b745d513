// Ranking cached records by their owners' need, the refresh questions that maintain them, and the
// records nobody needs any more.
#include "discovery/core/maintenance.hpp"

#include <algorithm>
#include <unordered_set>
#include <variant>

namespace discovery::core {
namespace {

using namespace std::chrono_literals;
using wire::RrType;

// PTR refresh questions: at most one this often per link and family.
constexpr Duration kPtrRefreshSpacing = 1s;

}  // namespace

// The highest need among the record's owners, since instances can share a host's addresses. A
// record that is ending, or has no owner, gets Need::none. The walk stops at Need::listed, which
// settles the result.
Need record_need(const InstanceTable& instances, const CachedRecord& r) {
  if (r.life.ending()) {
    return Need::none;
  }
  Need need = Need::none;
  instances.any_owner(r.rr, [&](const Instance* in) {
    need = std::max(need, need_of(*in));
    return need == Need::listed;
  });
  return need;
}

void rank_host(const InstanceTable& instances, Links& links, const wire::Name& host, Random& rng) {
  if (!instances.has_host(host)) {
    return;  // an orphan: purged
  }
  for (auto& [index, s] : links) {
    for (RrType type : {RrType::A, RrType::AAAA}) {
      for (CachedRecord* r : s->cache.group(host, type)) {
        // The need is worked out afresh for each record, because one on its way out ranks as none
        // while its neighbour under the same name may still be needed.
        const Need need = record_need(instances, *r);
        s->cache.rank(r, need, need == Need::listed, rng);
      }
    }
  }
}

void rank_records(const InstanceTable& instances, Links& links, const Instance& in, Random& rng) {
  // Its own records (PTR, SRV, TXT) have no other owner.
  const Need own = need_of(in);
  // Ending records rank as none here too, in line with record_need, whatever the instance itself
  // needs.
  const auto own_need = [own](const CachedRecord& r) { return r.life.ending() ? Need::none : own; };
  // Its PTR is maintained while the instance is wanted: §5.2 allows no maintenance of what no
  // client wants, and a flood of other makers' names must cost no refresh questions.
  const bool ptr_maintained = in.wanted || in.interest;
  const wire::ResourceRecord ptr = ptr_record(in);
  for (auto& [index, s] : links) {
    if (in.has_ptr()) {
      if (CachedRecord* r = s->cache.find(ptr)) {
        s->cache.rank(r, own_need(*r), ptr_maintained, rng);
      }
    }
    for (RrType type : {RrType::SRV, RrType::TXT}) {
      for (CachedRecord* r : s->cache.group(in.name, type)) {
        s->cache.rank(r, own_need(*r), own == Need::listed, rng);
        if (type != RrType::SRV) {
          continue;
        }
        for (RrType address : {RrType::A, RrType::AAAA}) {
          const auto& target = std::get<wire::SrvData>(r->rr.data).target;
          for (CachedRecord* host_record : s->cache.group(target, address)) {
            // Other instances may point at the same host, so this instance's own need is not
            // enough: lowering the address to it could take the record from an owner that still
            // lists it.
            const Need need = record_need(instances, *host_record);
            s->cache.rank(host_record, need, need == Need::listed, rng);
          }
        }
      }
    }
  }
}

// One owner asked on this interface is enough. A record without owners gives false, so
// add_due_refreshes sends no question for it.
bool asked_here(const InstanceTable& instances, const CachedRecord& r, std::uint32_t index) {
  bool here = false;
  instances.any_owner(r.rr, [&](const Instance* in) {
    here = in->asked_on(index);
    return here;
  });
  return here;
}

// Whether a question over this family can expect an answer. A record not heard there itself still
// counts if the PTR of one of its owners was heard there on this link, so an address that arrived
// over IPv4 alone is also asked over IPv6 when its instance's PTR came that way.
bool answers_on(const InstanceTable& instances, const Link& link, const CachedRecord& r,
                Family family, TimePoint now) {
  if (r.heard_on(family, now)) {
    return true;
  }
  bool heard = false;
  instances.any_owner(r.rr, [&](const Instance* in) {
    const CachedRecord* ptr = in->has_ptr() ? link.cache.find(ptr_record(*in)) : nullptr;
    heard = ptr != nullptr && ptr->heard_on(family, now);
    return heard;
  });
  return heard;
}

void add_refresh(const InstanceTable& instances, Link& link, const CachedRecord& r, TimePoint now,
                 LinkQuestions* qs) {
  bool v4 = answers_on(instances, link, r, Family::v4, now);
  bool v6 = answers_on(instances, link, r, Family::v6, now);
  // With no sign of either family answering, both are asked, since otherwise the record would get
  // no refresh question at all.
  if (!v4 && !v6) {
    v4 = v6 = true;
  }
  if (r.rr.type == RrType::PTR) {
    for (Family family : {Family::v4, Family::v6}) {
      bool& asked = family == Family::v4 ? v4 : v6;
      TimePoint& last = link.last_ptr_refresh[family == Family::v4 ? 0 : 1];
      // Each family is held back separately: after a PTR question over both at 0 s, another at 0.4
      // s is dropped and one at 1 s goes out. A dropped question is not queued for later.
      // TimePoint::min() means none was sent yet and is tested first, as subtracting it could
      // overflow.
      if (asked && last != TimePoint::min() && now - last < kPtrRefreshSpacing) {
        asked = false;
      } else if (asked) {
        last = now;
      }
    }
  }
  // A question for both families goes into the shared list once, not into each family's own.
  if (v4 && v6) {
    qs->both.add(r.rr.name, r.rr.type);
  } else if (v4 || v6) {
    (v4 ? qs->v4 : qs->v6).add(r.rr.name, r.rr.type);
  }
}

void add_due_refreshes(const InstanceTable& instances, Link& link, TimePoint now, TimePoint horizon,
                       Random& rng, LinkQuestions* qs) {
  for (CachedRecord* r : link.cache.due(horizon)) {
    bool refresh = false;
    // The refresh is taken before asked_here is consulted, so a record whose owners are not asked
    // on this link still uses up its due refresh, only without a question.
    link.cache.change(r, [&](RecordLifetime& life) { refresh = life.take_refresh(horizon, rng); });
    if (refresh && asked_here(instances, *r, link.info.index)) {
      add_refresh(instances, link, *r, now, qs);
    }
  }
}

bool doubt_before_expiry(const InstanceTable& instances, Link& link, CachedRecord* r, TimePoint now,
                         Random& rng) {
  if (!link.info.link_up || !r->life.maintained() || !asked_here(instances, *r, link.info.index)) {
    return false;
  }
  bool doubted = false;
  link.cache.change(r, [&](RecordLifetime& life) { doubted = life.run_out(now, rng); });
  return doubted;
}

void pass_due_refreshes(Link& link, TimePoint horizon, Random& rng) {
  for (CachedRecord* r : link.cache.due(horizon)) {
    // The result is dropped on purpose: refreshes due by the horizon are used up and no question
    // is added for them.
    link.cache.change(r, [&](RecordLifetime& life) { life.take_refresh(horizon, rng); });
  }
}

// Erases the instance's SRV and TXT records on every link and returns the SRV targets. There is
// one entry per SRV record, so a host found on two links is returned twice. The PTR is left alone.
std::vector<wire::Name> erase_own_records(InstanceTable& instances, Links& links, Instance* in) {
  std::vector<wire::Name> hosts;
  for (auto& [index, link] : links) {
    for (RrType type : {RrType::SRV, RrType::TXT}) {
      const auto group = link->cache.group(in->name, type);
      // The pointers are copied first because erasing below changes the group they come from.
      const std::vector<CachedRecord*> records(group.begin(), group.end());
      for (CachedRecord* r : records) {
        if (type == RrType::SRV) {
          // The target is copied out while the record still exists; unlink_host is given that
          // copy, and the erase below ends the original.
          hosts.push_back(std::get<wire::SrvData>(r->rr.data).target);
          instances.unlink_host(in, hosts.back());
        }
        link->cache.erase(r);
      }
    }
  }
  return hosts;
}

// Empties the orphan list and collects the address records of those hosts from every link. Nothing
// is erased here: each record is paired with the link whose cache still holds it.
std::vector<std::pair<Link*, CachedRecord*>> take_orphan_records(InstanceTable& instances,
                                                                 Links& links) {
  std::vector<std::pair<Link*, CachedRecord*>> records;
  std::unordered_set<const CachedRecord*> taken;  // a host may be an orphan more than once
  std::vector<wire::Name>& orphans = instances.orphans();
  while (!orphans.empty()) {
    wire::Name host = std::move(orphans.back());
    orphans.pop_back();
    // An instance may have come to use the host again after it was listed, and its addresses then
    // have to stay.
    if (instances.has_host(host)) {
      continue;
    }
    for (auto& [index, link] : links) {
      for (RrType type : {RrType::A, RrType::AAAA}) {
        for (CachedRecord* r : link->cache.group(host, type)) {
          if (taken.insert(r).second) {
            records.emplace_back(link.get(), r);
          }
        }
      }
    }
  }
  return records;
}

}  // namespace discovery::core
