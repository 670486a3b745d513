#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "discovery/wire/message.hpp"

namespace discovery::core {

using CacheTime = std::chrono::steady_clock::time_point;

// What cached record is, beyond its DNS content: when it was last received, when it expires, the
// next cache-maintenance query, and the passive observation of failures (RFC 6762 §10.5).
struct CachedRecord {
  wire::ResourceRecord rr;  // ttl is the one last received
  CacheTime received{};
  CacheTime expiry{};
  CacheTime next_refresh = CacheTime::max();  // max: no maintenance query due
  std::uint8_t refresh_step = 0;              // index of the next refresh point (80, 85, 90, 95 %)
  // How the record ends before its TTL runs out. A goodbye or a cache-flush: it expires 1 s
  // later, gets no maintenance queries and is never a known answer. A passively observed failure:
  // its expiry is brought forward, and it is still asked for until then.
  enum class End : std::uint8_t { none, goodbye, flushed, failed };
  End end = End::none;
  bool ending() const { return end == End::goodbye || end == End::flushed; }
  // Reaching the expiry now means nobody answered for the record: the device may be cut off
  // rather than gone, unlike a goodbye or a replacement.
  bool unanswered() const { return !ending(); }
  std::uint8_t poof_count = 0;  // queries by other hosts that this record should have answered
  CacheTime poof_first{};
  CacheTime poof_last{};
  std::uint64_t first_seen = 0;  // arrival order, for listing addresses in the order received

 private:
  friend class RecordCache;
  const std::string* key_ = nullptr;
  std::size_t group_pos_ = 0;
};

// The records learnt on one interface. Keyed by name (case-insensitively), type and rdata; grouped
// by name and type for cache-flush, known answers and lookups. Holds at most `limit` records.
// Record pointers stay valid until the record is erased.
class RecordCache {
 public:
  explicit RecordCache(std::size_t limit);
  RecordCache(const RecordCache&) = delete;
  RecordCache& operator=(const RecordCache&) = delete;

  CachedRecord* find(const wire::ResourceRecord& rr);
  // Inserts a copy of the record; nullptr when the cache is full.
  CachedRecord* insert(const wire::ResourceRecord& rr);
  void erase(CachedRecord* record);

  // Every record with this name and type.
  std::span<CachedRecord* const> group(const wire::Name& name, std::uint16_t type) const;

  std::size_t size() const { return records_.size(); }
  bool full() const { return records_.size() >= limit_; }

  // All records (in no particular order); the callback must not insert or erase.
  template <typename F>
  void for_each(F&& f) {
    for (auto& [key, record] : records_) {
      f(record);
    }
  }
  // Pointers to all records, for passes that erase.
  std::vector<CachedRecord*> snapshot();

 private:
  // Keys: the name in lower case, its type, then (for a record) class and rdata. A record's key
  // starts with its group's key.
  std::string_view make_group_key(const wire::Name& name, std::uint16_t type) const;
  std::string_view make_record_key(const wire::ResourceRecord& rr) const;
  std::vector<CachedRecord*>* find_group(std::string_view key);

  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const {
      return std::hash<std::string_view>{}(key);
    }
  };
  template <typename V>
  using KeyMap = std::unordered_map<std::string, V, KeyHash, std::equal_to<>>;

  std::size_t limit_;
  KeyMap<CachedRecord> records_;
  KeyMap<std::vector<CachedRecord*>> groups_;
  mutable std::string scratch_;
  mutable std::size_t group_key_length_ = 0;
};

}  // namespace discovery::core
