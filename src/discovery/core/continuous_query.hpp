#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "discovery/core/net_types.hpp"
#include "discovery/core/random.hpp"
#include "discovery/wire/name.hpp"

namespace discovery::core {

// Browsing: the PTR question of each browsed type, asked on its own schedule (RFC 6762 §5.2):
// first 20-120 ms after the browse starts, then after 1 s, doubling up to 60 min. In one-shot mode
// (no port 5353) the PTR is polled every 8 s instead. Also remembers when another host asked one
// of our questions for us (§7.3).
class ContinuousQueries {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  struct Browse {
    std::string type;  // as the caller spelt it, e.g. "_http._tcp.local."
    wire::Name type_name;
    TimePoint started{};
    TimePoint next_query{};
    Duration interval{};
    bool asked = false;                      // its first query has left
    TimePoint last_poll = TimePoint::min();  // one-shot mode: when it was last polled
  };

  ContinuousQueries(bool one_shot, Random& rng) : one_shot_(one_shot), rng_(rng) {}

  // Starts browsing a type; false when it is not a name or already browsed.
  bool add(std::string_view type, TimePoint now);
  const std::vector<Browse>& browses() const { return browses_; }
  Browse& browse(std::size_t i) { return browses_[i]; }
  // The type as browsed for a type name, or an empty text.
  const std::string& type_for(const wire::Name& type_name) const;
  bool browsed(const wire::Name& type_name) const;

  // The browses whose query may leave now. The first query may go with others anywhere in its
  // 20-120 ms window; later ones never before their time, so intervals are at least 1 s and at
  // least double.
  std::vector<std::size_t> due(TimePoint now, TimePoint horizon) const;
  // Their query left (on whichever interfaces it was not suppressed): the schedule moves on.
  void sent(std::size_t i, TimePoint now);
  // A device was lost because nobody answered for it; it may only have been cut off (a Wi-Fi
  // dip, a switch reboot), so the type's query is brought forward to 1 s from now and its
  // schedule doubles again from there.
  void restart_after_loss(const wire::Name& type_name, TimePoint now);

  // Another host asked browse i's question on this interface and family, with no known answer we
  // would not list ourselves: ours there counts as sent if it is due within a second.
  void asked_by_other(std::uint32_t interface, Family family, std::size_t i, TimePoint now);
  bool asked_for_us(std::uint32_t interface, Family family, std::size_t i, TimePoint now) const;
  void forget_interface(std::uint32_t interface);

  TimePoint next_deadline() const;

 private:
  bool one_shot_;
  Random& rng_;
  std::vector<Browse> browses_;
  std::map<std::tuple<std::uint32_t, Family, std::size_t>, TimePoint> asked_by_others_;
};

}  // namespace discovery::core
