#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "discovery/core/clock.hpp"
#include "discovery/core/io.hpp"
#include "discovery/core/ip_address.hpp"
#include "discovery/core/random.hpp"

namespace discovery::core {

// Browse queries asked "at once", outside the schedule, on one interface and family: a new
// interface or family, a new address, a link back, a wake from sleep, sends that failed, the
// network back after an outage. Every laptop on the link hears the same change, so the query
// still waits 20-120 ms (§5.2, §5.4); it leaves no sooner than a second after the last query there
// (§5.2: at least a second between two), and triggers that keep coming back off: each query
// asked at once while the previous one is recent waits twice as long as the last gap, up to an
// hour. Triggers that come while one is pending merge into it.
class AtOnceQueries {
 public:
  using Key = std::pair<std::uint32_t, Family>;

  // `delay`: 20-120 ms, drawn by the caller (one for the families of a link, so they go
  // together).
  void trigger(std::uint32_t interface, Family family, TimePoint now, Duration delay);
  // Both families of a link, where it carries them and the caller asks them, with one delay.
  void trigger_link(const Interface& link, TimePoint now, bool v4, bool v6, Random& rng);
  // Any query left on this interface and family.
  void query_sent(std::uint32_t interface, Family family, TimePoint now);
  // The pending ones due by `now`; they are pending no more.
  std::vector<Key> take_due(TimePoint now);
  // One of them was asked now (not every one taken can be: its link may be down by then).
  void asked(std::uint32_t interface, Family family, TimePoint now);
  void forget_interface(std::uint32_t interface);
  TimePoint next_deadline() const;

 private:
  struct State {
    bool pending = false;
    TimePoint earliest{};  // the 20-120 ms after the first trigger
    TimePoint last_query = TimePoint::min();
    TimePoint last_at_once = TimePoint::min();
    Duration gap{};  // the least time between two queries asked at once; grows while they come
  };
  static TimePoint due(const State& s);

  std::map<Key, State> states_;
};

}  // namespace discovery::core
