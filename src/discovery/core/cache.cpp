// The per-interface record store: exact lookup by a canonical key, groups by name and type.
#include "discovery/core/cache.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>

namespace discovery::core {
namespace {

void append_lower(std::string* out, std::string_view bytes) {
  const std::size_t from = out->size();
  out->append(bytes);
  for (std::size_t i = from; i < out->size(); ++i) {
    (*out)[i] = wire::ascii_lower((*out)[i]);
  }
}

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

}  // namespace

// A cache-flush replaces records received more than this long before (§10.2).
constexpr Duration kFlushAge = std::chrono::seconds(1);
// Records of one name and type (addresses of a host, SRV or TXT of an instance) kept per
// interface. PTR records of a service type are bounded by the cache limit only.
constexpr std::size_t kMaxRecordsPerName = 16;

// Buckets for a full cache up front: a burst of announcements does not rehash as it arrives.
constexpr std::size_t kMaxReservedRecords = 4096;

RecordCache::RecordCache(std::size_t limit, std::uint64_t hash_seed)
    : limit_(limit), records_(0, KeyHash{hash_seed}), groups_(0, KeyHash{hash_seed}) {
  records_.reserve(std::min(limit, kMaxReservedRecords));
  groups_.reserve(std::min(limit, kMaxReservedRecords));
}

void append_group_key(std::string* out, const wire::Name& name, wire::RrType type) {
  append_lower(out, name.labels_wire());
  out->push_back('\0');  // ends the name: a label length is never 0
  append_u16(out, static_cast<std::uint16_t>(type));
}

std::string_view RecordCache::make_group_key(const wire::Name& name, wire::RrType type) const {
  scratch_.clear();
  append_group_key(&scratch_, name, type);
  group_key_length_ = scratch_.size();
  return scratch_;
}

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

CachedRecord* RecordCache::insert(const wire::ResourceRecord& rr) {
  if (full()) {
    return nullptr;
  }
  const std::string_view key = make_record_key(rr);
  auto [it, inserted] = records_.try_emplace(std::string(key));
  CachedRecord* record = &it->second;
  if (!inserted) {
    return record;
  }
  record->rr = rr;
  record->first_seen = ++arrivals_;
  record->key_ = &it->first;
  const std::string_view group_key = key.substr(0, group_key_length_);
  std::vector<CachedRecord*>* members = find_group(group_key);
  if (members == nullptr) {
    members = &groups_.emplace(std::string(group_key), std::vector<CachedRecord*>{}).first->second;
  }
  record->group_pos_ = members->size();
  members->push_back(record);
  index(record);
  auto& list = by_need_[static_cast<std::size_t>(record->need_)];
  record->need_pos_ = list.insert(list.end(), record);
  return record;
}

void RecordCache::erase(CachedRecord* record) {
  unindex(record);
  by_need_[static_cast<std::size_t>(record->need_)].erase(record->need_pos_);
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

std::vector<CachedRecord*> RecordCache::snapshot() {
  std::vector<CachedRecord*> all;
  all.reserve(records_.size());
  for (auto& [key, record] : records_) {
    all.push_back(&record);
  }
  return all;
}

void RecordCache::set_need(CachedRecord* record, Need need) {
  if (record->need_ == need) {
    return;
  }
  auto& from = by_need_[static_cast<std::size_t>(record->need_)];
  auto& to = by_need_[static_cast<std::size_t>(need)];
  to.splice(to.end(), from, record->need_pos_);
  record->need_ = need;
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
  if (full()) {
    out.victim = eviction_victim(true);
    if (out.victim == nullptr) {
      out.refused = true;
      return out;
    }
  }
  out.to_add = true;
  return out;
}

CachedRecord* RecordCache::add(const wire::ResourceRecord& rr, const IpAddress& source,
                               TimePoint now, const LifetimePolicy& policy, Random& rng) {
  CachedRecord* r = insert(rr);
  r->heard_from(source, now);
  renew(r, rr.ttl, now, policy, rng);
  return r;
}

CachedRecord* RecordCache::eviction_victim(bool incomplete_too) const {
  for (Need need : {Need::none, Need::unclaimed, Need::incomplete}) {
    const auto& list = by_need_[static_cast<std::size_t>(need)];
    if (!list.empty() && (need != Need::incomplete || incomplete_too)) {
      return list.front();
    }
  }
  return nullptr;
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
  std::erase_if(records, [t](const CachedRecord* r) { return r->life.expiry() > t; });
  return records;
}

}  // namespace discovery::core
