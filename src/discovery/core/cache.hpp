#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "discovery/core/ip_address.hpp"
#include "discovery/core/record_lifetime.hpp"
#include "discovery/wire/hash.hpp"
#include "discovery/wire/message.hpp"

namespace discovery::core {

// The key of a name and type: the name in ASCII lower case, a zero byte (a label length is never
// 0), the type. Appended to *out.
void append_group_key(std::string* out, const wire::Name& name, wire::RrType type);

// How much a record is needed, which decides what a full cache gives up first (CacheBudget):
// records that no instance needs, then those of instances that were complete but that no client
// resolved (other makers' services: nobody shows them), then those of instances still being
// completed, last those of an instance a client resolved.
enum class Need : std::uint8_t { none, unclaimed, incomplete, listed };

struct CachedRecord;

// The records one source (an address on one link) brought into the caches, and what they cost.
struct CacheSource {
  std::uint32_t link = 0;
  IpAddress address;
  std::uint64_t order = 0;  // sources charged so far when it was first, to break ties
  std::size_t bytes = 0;    // its records' costs and its own
  std::size_t records = 0;
  // Its records by how much they are needed, each list in the order they got there.
  std::array<std::list<CachedRecord*>, 4> by_need;
};

// A cached record: its DNS content and its life (record_lifetime.hpp).
struct CachedRecord {
  wire::ResourceRecord rr;  // ttl is the one last received
  RecordLifetime life;
  std::uint64_t first_seen = 0;  // arrival order, for listing addresses in the order received
  // When it was last received over each IP family (v4, v6); min: never.
  std::array<TimePoint, 2> heard{TimePoint::min(), TimePoint::min()};
  // The source address of the packet that last brought it over each family (set once heard).
  std::array<IpAddress, 2> from{};

  void heard_from(const IpAddress& source, TimePoint now) {
    const std::size_t i = source.family == Family::v4 ? 0 : 1;
    heard[i] = now;
    from[i] = source;
  }
  // Last received over its family from this address.
  bool sent_by(const IpAddress& source) const {
    const std::size_t i = source.family == Family::v4 ? 0 : 1;
    return heard[i] != TimePoint::min() && from[i] == source;
  }
  // Received over this family within its TTL (at least the 100 s a one-shot answer stands for):
  // its owner answers there. Passive observation counts only queries over such a family (a
  // querier with a cache per family asks over IPv6 without the known answers it holds for IPv4,
  // and an IPv4-only device never hears that query), and its refresh questions go only there.
  bool heard_on(Family family, TimePoint now) const {
    const TimePoint at = heard[family == Family::v4 ? 0 : 1];
    const auto window = std::max<std::chrono::seconds>(std::chrono::seconds(rr.ttl), kHeardAtLeast);
    return at != TimePoint::min() && now - at < window;
  }
  static constexpr std::chrono::seconds kHeardAtLeast{100};

  std::uint32_t link = 0;  // the interface whose cache holds it
  // What holding it costs, in bytes, counted against the source that first brought it.
  std::size_t cost() const { return cost_; }

 private:
  friend class RecordCache;
  friend class CacheBudget;
  std::size_t cost_ = 0;
  CacheSource* source_ = nullptr;
  const std::string* key_ = nullptr;
  std::size_t group_pos_ = 0;
  TimePoint indexed_deadline_ = TimePoint::max();
  Need need_ = Need::listed;
  std::list<CachedRecord*>::iterator need_pos_;
};

// Whether an address record and a record of the same host name from another source come from
// separate devices that share that name (shared_host.hpp): a cache-flush by one of them then does
// not end the other's record.
class SharedHosts {
 public:
  virtual bool separate_devices(const CachedRecord& older, const IpAddress& source) const = 0;

 protected:
  ~SharedHosts() = default;
};

// The bytes the caches of every link may hold together, and who holds them. Every record's cost
// (its key, its name and data, its entries in the indexes, estimated from their sizes) is counted
// where it is put in and where it is erased, against the source that brought it. When a new record
// does not fit, room is made record by record (victim()) by the source that holds the most bytes,
// its least needed records first (nobody's, then unclaimed, incomplete, listed), the oldest of
// those first; and no source may hold more than its share, beyond which it gives up its own. So a
// host flooding the link gives up its own records, never another host's, and a record from
// anyone else finds room. Each victim is found in constant time, and its erasure costs a logarithm
// of the number of sources.
class CacheBudget {
 public:
  // At most `limit` bytes in all, `per_source` of them from one source.
  CacheBudget(std::size_t limit, std::size_t per_source) : limit_(limit), per_source_(per_source) {}
  explicit CacheBudget(std::size_t limit) : CacheBudget(limit, limit) {}
  CacheBudget(const CacheBudget&) = delete;
  CacheBudget& operator=(const CacheBudget&) = delete;

  std::size_t used() const { return used_; }
  std::size_t sources() const { return sources_.size(); }
  // A record of this cost from `source` on `link` fits now.
  bool room_for(std::size_t cost, std::uint32_t link, const IpAddress& source) const;
  // The record to give up first so that it may fit: its own source's least needed when that
  // source would hold more than its share, else the least needed of the source that holds the
  // most; null when there is none to give, or when it could never fit (nothing is given up then).
  CachedRecord* victim(std::size_t cost, std::uint32_t link, const IpAddress& source) const;
  // The source that holds the most bytes; null when nothing is held.
  const CacheSource* fullest() const;
  // The bytes held for records from `source` on `link` (its own cost included); 0 when none.
  std::size_t held_by(std::uint32_t link, const IpAddress& source) const;

 private:
  friend class RecordCache;
  using SourceKey = std::pair<std::uint32_t, IpAddress>;
  struct SourceOrder {
    bool operator()(const SourceKey& a, const SourceKey& b) const;
  };

  // What a source's own entry costs.
  static std::size_t source_cost();
  const CacheSource* find(std::uint32_t link, const IpAddress& source) const;
  static CachedRecord* least_needed(const CacheSource& source);
  void charge(CachedRecord* record, std::uint32_t link, const IpAddress& source, std::size_t cost);
  void discharge(CachedRecord* record);
  void set_need(CachedRecord* record, Need need);
  // Moves the source to its byte count in the index.
  void resize(CacheSource* source, std::size_t bytes);

  std::size_t limit_;
  std::size_t per_source_;
  std::size_t used_ = 0;
  std::uint64_t sources_seen_ = 0;
  std::map<SourceKey, CacheSource, SourceOrder> sources_;
  // By the bytes they hold, then by the order they came (the later yields first on a tie).
  std::map<std::pair<std::size_t, std::uint64_t>, CacheSource*> by_bytes_;
};

// What storing one received record changed (RecordCache::store).
struct Stored {
  // Records a goodbye or a cache-flush ended just now, in that order: their owners see the change.
  std::vector<CachedRecord*> ended;
  // The record was cached already and is renewed; `revived`: it was ending (goodbye or
  // cache-flush) and is valid again.
  CachedRecord* renewed = nullptr;
  bool revived = false;
  // The record is new: RecordCache::add puts it in once the budget has room for its `cost` (the
  // caller gives up the budget's victims until it has: their owners must see them go).
  bool to_add = false;
  std::size_t cost = 0;
  // Not stored: its name and type have as many records as one may.
  bool refused = false;
};

// The records learnt on one interface (`link`). Keyed by name (case-insensitively), type and
// rdata; grouped by name and type for cache-flush, known answers and lookups. What they cost is
// counted in a budget shared with the other links. Record pointers stay valid until the record
// is erased.
class RecordCache {
 public:
  // `hash_seed` seeds its hash tables (see wire::seeded_hash).
  RecordCache(CacheBudget& budget, std::uint32_t link, std::uint64_t hash_seed);
  ~RecordCache();
  RecordCache(const RecordCache&) = delete;
  RecordCache& operator=(const RecordCache&) = delete;

  CachedRecord* find(const wire::ResourceRecord& rr);
  const CachedRecord* find(const wire::ResourceRecord& rr) const;
  // What holding a copy of the record costs, in bytes.
  std::size_t cost_of(const wire::ResourceRecord& rr) const;
  // Inserts a copy of the record brought by `source`, counted against it (the caller made room
  // for it); the record held already when there is one. Its life starts with the first change().
  CachedRecord* insert(const wire::ResourceRecord& rr, const IpAddress& source);
  void erase(CachedRecord* record);

  // Every transition of a record's life goes through here, so the deadline index stays right.
  template <typename F>
  void change(CachedRecord* record, F&& transition) {
    transition(record->life);
    reindex(record);
  }
  // How much the record is needed (new records start as listed, until their owner says).
  void set_need(CachedRecord* record, Need need);
  // Ranks a record for eviction, and says whether it is maintained (its owner decides: a PTR while
  // its instance is wanted, any other while it is ranked listed).
  void rank(CachedRecord* record, Need need, bool maintained, Random& rng);
  // Received (again) with this TTL; the policy says whether as a one-shot answer.
  void renew(CachedRecord* record, std::uint32_t ttl, TimePoint now, const LifetimePolicy& policy,
             Random& rng);
  // A record received in a response from `source`: a goodbye (TTL 0) ends it; with the
  // cache-flush bit it ends the other records of its name and type received over a second before
  // (not for PTR records, which a service type shares, nor the address records `shared` says are
  // another device's); it renews the record when it is cached; else it is to be added, within the
  // bound per name and type. What changed is returned; a new record is put in by add() (once the
  // budget has room for it).
  Stored store(const wire::ResourceRecord& rr, const IpAddress& source, TimePoint now,
               const LifetimePolicy& policy, Random& rng, const SharedHosts* shared = nullptr);
  // Puts in a record store() said is to be added: it is heard from `source` and its life starts.
  CachedRecord* add(const wire::ResourceRecord& rr, const IpAddress& source, TimePoint now,
                    const LifetimePolicy& policy, Random& rng);
  // A goodbye or a cache-flush: the record is needed no more. False when it was already ending
  // by then.
  bool end(CachedRecord* record, RecordLifetime::State why, TimePoint now);

  // The earliest deadline (maintenance query or expiry) of any record; max when empty.
  TimePoint next_deadline() const;
  // The records whose deadline is at or before `t`, earliest first.
  std::vector<CachedRecord*> due(TimePoint t) const;
  // Those of them that reached their expiry by `t`.
  std::vector<CachedRecord*> expired(TimePoint t) const;

  // Every record with this name and type.
  std::span<CachedRecord* const> group(const wire::Name& name, wire::RrType type) const;

  std::size_t size() const { return records_.size(); }

  // Pointers to all records (in no particular order), for passes that erase.
  std::vector<CachedRecord*> snapshot();

 private:
  // Keys: the name in lower case, its type, then (for a record) class and rdata. A record's key
  // starts with its group's key.
  std::string_view make_group_key(const wire::Name& name, wire::RrType type) const;
  std::string_view make_record_key(const wire::ResourceRecord& rr) const;
  std::vector<CachedRecord*>* find_group(std::string_view key);
  void index(CachedRecord* record);
  void unindex(CachedRecord* record);
  // Moves the record to its current deadline in the index, reusing its node.
  void reindex(CachedRecord* record);

  struct KeyHash {
    using is_transparent = void;
    std::uint64_t seed = 0;
    std::size_t operator()(std::string_view key) const { return wire::seeded_hash(key, seed); }
  };
  template <typename V>
  using KeyMap = std::unordered_map<std::string, V, KeyHash, std::equal_to<>>;

  CacheBudget& budget_;
  std::uint32_t link_;
  std::uint64_t arrivals_ = 0;  // records added so far, for their arrival order (first_seen)
  KeyMap<CachedRecord> records_;
  KeyMap<std::vector<CachedRecord*>> groups_;
  // By deadline, records due at one instant in the order they arrived.
  std::map<std::pair<TimePoint, std::uint64_t>, CachedRecord*> deadlines_;
  mutable std::string scratch_;
  mutable std::size_t group_key_length_ = 0;
};

}  // namespace discovery::core
