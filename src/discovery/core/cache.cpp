// The per-interface record store: exact lookup by a canonical key, groups by name and type.
#include "discovery/core/cache.hpp"

#include <algorithm>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace discovery::core {
namespace {

// Only the bytes added here are lowered, as what stands before them may be case-sensitive. Label
// lengths in a wire name are at most 63, below 'A' (65), so lowering leaves them alone.
void append_lower(std::string* out, std::string_view bytes) {
  const std::size_t from = out->size();
  out->append(bytes);
  for (std::size_t i = from; i < out->size(); ++i) {
    (*out)[i] = wire::ascii_lower((*out)[i]);
  }
}

// High byte first: 5353 (0x14E9) is appended as 0x14, 0xE9. The fixed width keeps neighbouring
// fields from running into each other.
void append_u16(std::string* out, std::uint16_t v) {
  out->push_back(static_cast<char>(v >> 8));
  out->push_back(static_cast<char>(v & 0xff));
}

// Rdata in a form where equal data (names compared case-insensitively) gives equal bytes.
void append_rdata(std::string* out, const wire::Rdata& data) {
  std::visit(
      [out](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, wire::PtrData>) {
          append_lower(out, value.target.labels_wire());
        } else if constexpr (std::is_same_v<T, wire::SrvData>) {
          append_u16(out, value.priority);
          append_u16(out, value.weight);
          append_u16(out, value.port);
          append_lower(out, value.target.labels_wire());
        } else if constexpr (std::is_same_v<T, wire::TxtData>) {
          // Each string carries its length, so "ab", "c" and "a", "bc" give different keys. The
          // text keeps its case, so TXT records that differ only in case are separate records.
          for (const std::string& s : value.strings) {
            append_u16(out, static_cast<std::uint16_t>(s.size()));
            out->append(s);
          }
        } else if constexpr (std::is_same_v<T, wire::AData> || std::is_same_v<T, wire::AaaaData>) {
          out->append(value.address.begin(), value.address.end());
        } else {
          out->append(value.bytes);
        }
      },
      data);
}

// What holding a record costs, estimated from the sizes of what it holds: every heap block comes
// with malloc's header and rounding, and a string keeps a short text inside itself.
constexpr std::size_t kBlockOverhead = 16;
constexpr std::size_t kShortString = 15;
// The links of a tree node (parent, two children, colour), of a hash node (next, cached hash) and
// of a list node (previous, next).
constexpr std::size_t kTreeLinks = 4 * sizeof(void*);
constexpr std::size_t kHashLinks = 2 * sizeof(void*);
constexpr std::size_t kListLinks = 2 * sizeof(void*);
// A record's node in the record table, with its bucket.
constexpr std::size_t kRecordNode = sizeof(void*) + kHashLinks +
                                    sizeof(std::pair<const std::string, CachedRecord>) +
                                    kBlockOverhead;
// Its other entries: its slot in its group and its group's node (counted whole for every record:
// most groups hold one), its deadline's node and its need list's node.
constexpr std::size_t kIndexEntries =
    sizeof(void*) +
    (sizeof(void*) + kHashLinks + sizeof(std::string) + sizeof(std::vector<CachedRecord*>) +
     kBlockOverhead) +
    (kTreeLinks + sizeof(std::pair<std::pair<TimePoint, std::uint64_t>, CachedRecord*>) +
     kBlockOverhead) +
    (kListLinks + sizeof(void*) + kBlockOverhead);

constexpr std::size_t string_heap(std::size_t length) {
  return length > kShortString ? length + 1 + kBlockOverhead : 0;
}

std::size_t rdata_heap(const wire::Rdata& data) {
  return std::visit(
      [](const auto& value) -> std::size_t {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, wire::PtrData> || std::is_same_v<T, wire::SrvData>) {
          return string_heap(value.target.labels_wire().size());
        } else if constexpr (std::is_same_v<T, wire::TxtData>) {
          std::size_t bytes = value.strings.empty()
                                  ? 0
                                  : value.strings.size() * sizeof(std::string) + kBlockOverhead;
          for (const std::string& s : value.strings) {
            bytes += string_heap(s.size());
          }
          return bytes;
        } else if constexpr (std::is_same_v<T, wire::OpaqueData>) {
          return string_heap(value.bytes.size());
        } else {
          return 0;
        }
      },
      data);
}

}  // namespace

// ---- the budget ---------------------------------------------------------------------------

bool CacheBudget::SourceOrder::operator()(const SourceKey& a, const SourceKey& b) const {
  return std::tie(a.first, a.second.family, a.second.bytes, a.second.scope_id) <
         std::tie(b.first, b.second.family, b.second.bytes, b.second.scope_id);
}

std::size_t CacheBudget::source_cost() {
  return (kTreeLinks + sizeof(std::pair<const SourceKey, CacheSource>) + kBlockOverhead) +
         (kTreeLinks + sizeof(std::pair<std::pair<std::size_t, std::uint64_t>, CacheSource*>) +
          kBlockOverhead);
}

const CacheSource* CacheBudget::find(std::uint32_t link, const IpAddress& source) const {
  auto it = sources_.find(SourceKey{link, source});
  return it == sources_.end() ? nullptr : &it->second;
}

bool CacheBudget::room_for(std::size_t cost, std::uint32_t link, const IpAddress& source) const {
  const CacheSource* own = find(link, source);
  const std::size_t own_bytes = own != nullptr ? own->bytes : source_cost();
  return own_bytes + cost <= per_source_ &&
         used_ + cost + (own != nullptr ? 0 : source_cost()) <= limit_;
}

CachedRecord* CacheBudget::least_needed(const CacheSource& source) {
  for (const std::list<CachedRecord*>& list : source.by_need) {
    if (!list.empty()) {
      return list.front();
    }
  }
  return nullptr;
}

CachedRecord* CacheBudget::victim(std::size_t cost, std::uint32_t link,
                                  const IpAddress& source) const {
  if (cost + source_cost() > std::min(limit_, per_source_)) {
    return nullptr;
  }
  const CacheSource* own = find(link, source);
  if ((own != nullptr ? own->bytes : source_cost()) + cost > per_source_) {
    return own != nullptr ? least_needed(*own) : nullptr;
  }
  const CacheSource* most = fullest();
  return most != nullptr ? least_needed(*most) : nullptr;
}

const CacheSource* CacheBudget::fullest() const {
  return by_bytes_.empty() ? nullptr : by_bytes_.rbegin()->second;
}

std::size_t CacheBudget::held_by(std::uint32_t link, const IpAddress& source) const {
  const CacheSource* s = find(link, source);
  return s != nullptr ? s->bytes : 0;
}

void CacheBudget::resize(CacheSource* source, std::size_t bytes) {
  auto node = by_bytes_.extract({source->bytes, source->order});
  source->bytes = bytes;
  node.key() = {bytes, source->order};
  by_bytes_.insert(std::move(node));
}

void CacheBudget::charge(CachedRecord* record, std::uint32_t link, const IpAddress& source,
                         std::size_t cost) {
  auto [it, added] = sources_.try_emplace(SourceKey{link, source});
  CacheSource* s = &it->second;
  if (added) {
    s->link = link;
    s->address = source;
    s->order = ++sources_seen_;
    s->bytes = source_cost();
    used_ += s->bytes;
    by_bytes_.emplace(std::pair{s->bytes, s->order}, s);
  }
  record->source_ = s;
  record->cost_ = cost;
  ++s->records;
  used_ += cost;
  resize(s, s->bytes + cost);
  std::list<CachedRecord*>& list = s->by_need[static_cast<std::size_t>(record->need_)];
  record->need_pos_ = list.insert(list.end(), record);
}

void CacheBudget::discharge(CachedRecord* record) {
  CacheSource* s = record->source_;
  s->by_need[static_cast<std::size_t>(record->need_)].erase(record->need_pos_);
  used_ -= record->cost_;
  record->source_ = nullptr;
  if (--s->records > 0) {
    resize(s, s->bytes - record->cost_);
    return;
  }
  used_ -= s->bytes - record->cost_;  // its own cost
  by_bytes_.erase({s->bytes, s->order});
  sources_.erase(SourceKey{s->link, s->address});
}

void CacheBudget::set_need(CachedRecord* record, Need need) {
  auto& lists = record->source_->by_need;
  auto& to = lists[static_cast<std::size_t>(need)];
  to.splice(to.end(), lists[static_cast<std::size_t>(record->need_)], record->need_pos_);
  record->need_ = need;
}

// ---- one link's records -------------------------------------------------------------------

// A cache-flush replaces records received more than this long before (§10.2).
constexpr Duration kFlushAge = std::chrono::seconds(1);
// Records of one name and type (addresses of a host, SRV or TXT of an instance) kept per
// interface. PTR records of a service type are bounded by the budget only.
constexpr std::size_t kMaxRecordsPerName = 16;

// Buckets for many records up front: a burst of announcements does not rehash as it arrives.
constexpr std::size_t kMaxReservedRecords = 4096;

RecordCache::RecordCache(CacheBudget& budget, std::uint32_t link, std::uint64_t hash_seed)
    : budget_(budget),
      link_(link),
      records_(0, KeyHash{hash_seed}),
      groups_(0, KeyHash{hash_seed}) {
  records_.reserve(kMaxReservedRecords);
  groups_.reserve(kMaxReservedRecords);
}

RecordCache::~RecordCache() {
  for (auto& [key, record] : records_) {
    budget_.discharge(&record);
  }
}

void append_group_key(std::string* out, const wire::Name& name, wire::RrType type) {
  append_lower(out, name.labels_wire());
  out->push_back('\0');  // ends the name: a label length is never 0
  append_u16(out, static_cast<std::uint16_t>(type));
}

// The key is built in scratch_, which all key builders share, so the returned view holds only
// until the next key is made. Even const lookups write there, and need the same exclusive access
// as changes.
std::string_view RecordCache::make_group_key(const wire::Name& name, wire::RrType type) const {
  scratch_.clear();
  append_group_key(&scratch_, name, type);
  group_key_length_ = scratch_.size();
  return scratch_;
}

// The group key comes first and its length is remembered, so insert can cut it off the front
// instead of building it again. The index of the data's alternative keeps parsed and raw forms
// apart.
std::string_view RecordCache::make_record_key(const wire::ResourceRecord& rr) const {
  make_group_key(rr.name, rr.type);
  append_u16(&scratch_, rr.rrclass);
  scratch_.push_back(static_cast<char>(rr.data.index()));
  append_rdata(&scratch_, rr.data);
  return scratch_;
}

std::vector<CachedRecord*>* RecordCache::find_group(std::string_view key) {
  auto it = groups_.find(key);
  return it == groups_.end() ? nullptr : &it->second;
}

CachedRecord* RecordCache::find(const wire::ResourceRecord& rr) {
  return const_cast<CachedRecord*>(std::as_const(*this).find(rr));
}

const CachedRecord* RecordCache::find(const wire::ResourceRecord& rr) const {
  auto it = records_.find(make_record_key(rr));
  return it == records_.end() ? nullptr : &it->second;
}

std::size_t RecordCache::cost_of(const wire::ResourceRecord& rr) const {
  const std::size_t key = make_record_key(rr).size();
  return kRecordNode + kIndexEntries + string_heap(key) + string_heap(group_key_length_) +
         string_heap(rr.name.labels_wire().size()) + rdata_heap(rr.data);
}

CachedRecord* RecordCache::insert(const wire::ResourceRecord& rr, const IpAddress& source) {
  const std::size_t cost = cost_of(rr);
  const std::string_view key = make_record_key(rr);
  auto [it, inserted] = records_.try_emplace(std::string(key));
  CachedRecord* record = &it->second;
  if (!inserted) {
    return record;
  }
  record->rr = rr;
  record->first_seen = ++arrivals_;
  record->link = link_;
  record->key_ = &it->first;
  const std::string_view group_key = key.substr(0, group_key_length_);
  std::vector<CachedRecord*>* members = find_group(group_key);
  if (members == nullptr) {
    members = &groups_.emplace(std::string(group_key), std::vector<CachedRecord*>{}).first->second;
  }
  record->group_pos_ = members->size();
  members->push_back(record);
  index(record);
  budget_.charge(record, link_, source, cost);
  return record;
}

void RecordCache::erase(CachedRecord* record) {
  unindex(record);
  budget_.discharge(record);
  auto group = groups_.find(make_group_key(record->rr.name, record->rr.type));
  if (group != groups_.end()) {
    std::vector<CachedRecord*>& members = group->second;
    const std::size_t pos = record->group_pos_;
    if (pos < members.size() && members[pos] == record) {
      members[pos] = members.back();
      members[pos]->group_pos_ = pos;
      members.pop_back();
    }
    if (members.empty()) {
      groups_.erase(group);
    }
  }
  auto it = records_.find(*record->key_);
  if (it != records_.end()) {
    records_.erase(it);
  }
}

std::span<CachedRecord* const> RecordCache::group(const wire::Name& name, wire::RrType type) const {
  auto it = groups_.find(make_group_key(name, type));
  if (it == groups_.end()) {
    return {};
  }
  return it->second;
}

// A copy of the pointers, in no particular order, so the caller can erase records while walking
// it, as long as it does not use an erased one again.
std::vector<CachedRecord*> RecordCache::snapshot() {
  std::vector<CachedRecord*> all;
  all.reserve(records_.size());
  for (auto& [key, record] : records_) {
    all.push_back(&record);
  }
  return all;
}

void RecordCache::set_need(CachedRecord* record, Need need) {
  if (record->need_ != need) {
    budget_.set_need(record, need);
  }
}

void RecordCache::rank(CachedRecord* record, Need need, bool maintained, Random& rng) {
  set_need(record, need);
  change(record, [&](RecordLifetime& life) { life.set_wanted(maintained, rng); });
}

void RecordCache::renew(CachedRecord* record, std::uint32_t ttl, TimePoint now,
                        const LifetimePolicy& policy, Random& rng) {
  change(record, [&](RecordLifetime& life) { life.renew(ttl, now, policy, rng); });
}

bool RecordCache::end(CachedRecord* record, RecordLifetime::State why, TimePoint now) {
  bool ended = false;
  change(record, [&](RecordLifetime& life) { ended = life.end(why, now); });
  // An ended record is needed by nobody, so it moves to the list that eviction takes from first.
  // It stays in the cache and in its group until erase is called.
  if (ended) {
    set_need(record, Need::none);
  }
  return ended;
}

Stored RecordCache::store(const wire::ResourceRecord& rr, const IpAddress& source, TimePoint now,
                          const LifetimePolicy& policy, Random& rng, const SharedHosts* shared) {
  Stored out;
  CachedRecord* r = find(rr);
  const bool is_ptr = rr.type == wire::RrType::PTR;
  if (rr.ttl == 0) {  // goodbye
    if (r != nullptr && end(r, RecordLifetime::State::goodbye, now)) {
      out.ended.push_back(r);
    }
    return out;
  }
  // Cache-flush: other records of the name and type are replaced. PTR records of a service
  // type are shared, so the bit is not honoured there; nor between devices sharing a host name.
  if (rr.cache_flush && !is_ptr) {
    const bool address = rr.type == wire::RrType::A || rr.type == wire::RrType::AAAA;
    for (CachedRecord* other : group(rr.name, rr.type)) {
      if (other != r && other->rr.rrclass == rr.rrclass &&
          other->life.received() + kFlushAge < now && !other->life.ending() &&
          !(address && shared != nullptr && shared->separate_devices(*other, source)) &&
          end(other, RecordLifetime::State::flushed, now)) {
        out.ended.push_back(other);
      }
    }
  }
  if (r != nullptr) {
    r->heard_from(source, now);
    out.revived = r->life.ending();
    renew(r, rr.ttl, now, policy, rng);
    r->rr.ttl = rr.ttl;
    r->rr.cache_flush = rr.cache_flush;
    out.renewed = r;
    return out;
  }
  if (!is_ptr && group(rr.name, rr.type).size() >= kMaxRecordsPerName) {
    out.refused = true;
    return out;
  }
  out.to_add = true;
  out.cost = cost_of(rr);
  return out;
}

CachedRecord* RecordCache::add(const wire::ResourceRecord& rr, const IpAddress& source,
                               TimePoint now, const LifetimePolicy& policy, Random& rng) {
  CachedRecord* r = insert(rr, source);
  r->heard_from(source, now);
  renew(r, rr.ttl, now, policy, rng);
  return r;
}

void RecordCache::index(CachedRecord* record) {
  record->indexed_deadline_ = record->life.deadline();
  deadlines_.emplace(std::pair{record->indexed_deadline_, record->first_seen}, record);
}

void RecordCache::reindex(CachedRecord* record) {
  const auto deadline = record->life.deadline();
  if (deadline == record->indexed_deadline_) {
    return;
  }
  auto node = deadlines_.extract({record->indexed_deadline_, record->first_seen});
  record->indexed_deadline_ = deadline;
  if (node.empty()) {
    deadlines_.emplace(std::pair{deadline, record->first_seen}, record);
    return;
  }
  node.key() = {deadline, record->first_seen};
  deadlines_.insert(std::move(node));
}

void RecordCache::unindex(CachedRecord* record) {
  deadlines_.erase({record->indexed_deadline_, record->first_seen});
}

TimePoint RecordCache::next_deadline() const {
  return deadlines_.empty() ? TimePoint::max() : deadlines_.begin()->first.first;
}

std::vector<CachedRecord*> RecordCache::due(TimePoint t) const {
  std::vector<CachedRecord*> out;
  for (auto it = deadlines_.begin(); it != deadlines_.end() && it->first.first <= t; ++it) {
    out.push_back(it->second);
  }
  return out;
}

std::vector<CachedRecord*> RecordCache::expired(TimePoint t) const {
  std::vector<CachedRecord*> records = due(t);
  // A due record need not have expired, so those whose expiry is still ahead are dropped; an
  // expiry exactly at t counts as expired.
  std::erase_if(records, [t](const CachedRecord* r) { return r->life.expiry() > t; });
  return records;
}

}  // namespace discovery::core
