#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/core/clock.hpp"
#include "discovery/core/events.hpp"
#include "discovery/core/io.hpp"
#include "discovery/core/ip_address.hpp"
#include "discovery/service_info.hpp"

namespace discovery::core {

// The bytes the records cached on every link may cost together (CacheBudget), and those that one
// source (an address on a link) may hold of them. A microphone's five records (PTR, SRV, TXT, A,
// AAAA) cost about 4.4 KB, so 5,000 of them take about 21 MiB, and a host answering for 1,000
// about 4.2 MiB; one host flooding fakes holds at most its share, which keeps the whole program
// (with what its instances cost beside) within some 32 MiB.
inline constexpr std::size_t kCacheBytes = std::size_t{32} << 20;
inline constexpr std::size_t kCacheBytesPerSource = std::size_t{8} << 20;

struct QuerierConfig {
  // Port 5353 could not be bound for this family: its queries are one-shot queries from an
  // ephemeral port, answered by unicast; the PTR is polled there, and an instance known only from
  // such answers is removed when it is missing from two polls in a row. The other family goes on
  // querying continuously.
  bool one_shot_v4 = false;
  bool one_shot_v6 = false;
  std::chrono::milliseconds resolve_timeout{3000};
  std::size_t cache_bytes = kCacheBytes;
  std::size_t cache_bytes_per_source = kCacheBytesPerSource;
  std::uint64_t seed = 0;  // seeds all randomness (query delays, jitter)
};

// The mDNS / DNS-SD querier as a state machine, with no sockets, threads or clock of its own:
// datagrams, timer ticks and "now" go in; datagrams to send, browse events, resolve results and
// the next wake-up time come out. Not thread-safe: one owner (the io thread) drives it.
class Querier {
 public:
  explicit Querier(const QuerierConfig& config);
  ~Querier();
  Querier(const Querier&) = delete;
  Querier& operator=(const Querier&) = delete;

  // The current set of usable interfaces. New ones, new addresses (for IPv6 a new link-local
  // one) and links back are asked at once (20-120 ms later, backing off when that keeps
  // happening); records learnt on ones that are gone are dropped (which may remove instances). An
  // interface whose link is down (link_up false) keeps its records and is sent nothing; when its
  // link is back, what clients want there is reconfirmed: unanswered within 10 s, it is flushed.
  void set_interfaces(const std::vector<Interface>& interfaces, TimePoint now);

  // Asks every browse question on one interface and family at once, outside the schedule: sends
  // there failed, and the network layer has set the interface up again.
  void ask_again(std::uint32_t interface, Family family, TimePoint now);

  // The machine slept (the network layer saw its clocks part): every link is treated as back,
  // since what it holds looks as fresh as when it went to sleep.
  void woke(TimePoint now);

  // Starts browsing a service type, e.g. "_http._tcp.local.". First query 20-120 ms later. Events
  // come for every instance; only those `wanted` (empty: all) are resolved at first sighting.
  void browse(std::string_view type, TimePoint now, WantedFn wanted = {});

  // Starts resolving an instance. The result comes out of poll_resolve(), at once when the cache
  // holds a complete record; nothing comes when the resolution had already given up.
  ResolveId start_resolve(std::string_view type, std::string_view name, TimePoint now);
  void cancel_resolve(ResolveId id);
  // The complete record of a present instance as the cache holds it now, answered at once (out
  // of poll_resolve(), like a resolve); nothing otherwise. It asks nothing and changes nothing.
  ResolveId look_up(std::string_view type, std::string_view name, TimePoint now);

  void handle_datagram(const Datagram& datagram, TimePoint now);
  void handle_timeout(TimePoint now);

  std::optional<Transmit> poll_transmit();
  // One pending event per instance at most: a newer change merges into the pending one (a
  // removal followed by an add is given as two events, removal first). Each carries the record a
  // resolve made while it is handled answers with (see BrowseEvent). A complete record handed out
  // in an add or update counts as resolved from then on when the client wants the instance, as a
  // start_resolve answered at once would: nothing has to be told back.
  std::optional<BrowseEvent> poll_event();
  std::optional<ResolveResult> poll_resolve();
  // When handle_timeout wants to be called next; nothing when no timer is needed.
  std::optional<TimePoint> next_wakeup() const;

  struct Stats {
    std::uint64_t datagrams = 0;
    std::uint64_t dropped_malformed = 0;
    std::uint64_t dropped_not_accepted = 0;
    std::uint64_t cache_records = 0;   // now, over every interface
    std::uint64_t cache_bytes = 0;     // what they cost now (CacheBudget)
    std::uint64_t cache_evicted = 0;   // records given up to make room for new ones
    std::uint64_t cache_refused = 0;   // records not stored: too many of one name, or too big
    std::uint64_t instances = 0;       // instances tracked now
    std::uint64_t pending_events = 0;  // instances with an event not yet polled
  };
  Stats stats() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace discovery::core
