#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "discovery/core/cache.hpp"
#include "discovery/core/clock.hpp"
#include "discovery/core/instance.hpp"
#include "discovery/core/ip_address.hpp"
#include "discovery/core/link.hpp"
#include "discovery/core/query_builder.hpp"
#include "discovery/core/random.hpp"
#include "discovery/wire/name.hpp"

namespace discovery::core {

// What keeps cached records: how much their owners need them (what a full cache gives up first,
// and what is maintained), and the refresh questions that maintain them (RFC 6762 §5.2).

// How much a record is needed: by the owner that needs it most; not at all once it is ending.
Need record_need(const InstanceTable& instances, const CachedRecord& r);

// The address records of a host, ranked again by the owners it has now (none: it is an orphan,
// about to be purged, and left as it is).
void rank_host(const InstanceTable& instances, Links& links, const wire::Name& host, Random& rng);

// After an instance settled: its records, and its hosts' addresses, are ranked again for eviction
// and maintenance. Bounded by the records of one instance (a host's owners are looked at only
// until one that keeps it is found).
void rank_records(const InstanceTable& instances, Links& links, const Instance& in, Random& rng);

// A record's refresh is asked where one of its owners is asked about.
bool asked_here(const InstanceTable& instances, const CachedRecord& r, std::uint32_t index);

// The device a record belongs to answers over this family on the link: the record, or the PTR of
// one of its owners there, was heard over it.
bool answers_on(const InstanceTable& instances, const Link& link, const CachedRecord& r,
                Family family, TimePoint now);

// A record's refresh question, over the families its device answers on (both when it is not
// known). A PTR's is the browse question, whose answers renew every PTR near its end at once: one
// every second per link and family covers them all, however many names arrived at about the same
// time.
void add_refresh(const InstanceTable& instances, Link& link, const CachedRecord& r, TimePoint now,
                 LinkQuestions* qs);

// The maintenance points of the link's records due by `horizon` are taken, and the refresh
// questions of those due where an owner is asked about are added to *qs.
void add_due_refreshes(const InstanceTable& instances, Link& link, TimePoint now, TimePoint horizon,
                       Random& rng, LinkQuestions* qs);

// A record reached its expiry on this link. One a client wants whose refreshes all went unanswered
// is not ended at once where it is asked about (on a link that is up): it is put in doubt and
// asked for again over a few seconds with the other questions due there (record_lifetime.hpp), so
// that the answers a lossy link drops make no device blink. True when it was: it stays cached.
bool doubt_before_expiry(const InstanceTable& instances, Link& link, CachedRecord* r, TimePoint now,
                         Random& rng);

// On a link that is down nothing is asked: the maintenance points due by `horizon` pass unsent.
void pass_due_refreshes(Link& link, TimePoint horizon, Random& rng);

// An instance about to be dropped: its SRV and TXT records leave every cache (while it can still
// be found as their owner), its hosts are unlinked from it, and the hosts its SRV records named are
// returned (one may have lost the owner that kept it).
std::vector<wire::Name> erase_own_records(InstanceTable& instances, Links& links, Instance* in);

// The address records of hosts that no SRV record names any more, on every link; the orphans are
// taken from the table.
std::vector<std::pair<Link*, CachedRecord*>> take_orphan_records(InstanceTable& instances,
                                                                 Links& links);

}  // namespace discovery::core
