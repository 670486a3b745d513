#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "discovery/core/clock.hpp"
#include "discovery/core/events.hpp"
#include "discovery/core/ip_address.hpp"
#include "discovery/core/random.hpp"
#include "discovery/wire/name.hpp"

namespace discovery::core {

// How a browse question is asked on a family: continuously from port 5353 (first 20-120 ms after
// the browse starts, then after 1 s, doubling up to 60 min, RFC 6762 §5.2), or, where port 5353
// could not be had, polled by one-shot queries (§5.1) that back off the same way but only up to
// every 32 s, as two polls missed in a row are what removes a device heard only through them.
enum class Cadence : std::uint8_t { continuous, poll };

// The browse schedule: the PTR question of each browsed type, asked on its own schedule per
// cadence in use (continuous queries, one-shot polls). Also remembers when another host asked
// one of our questions for us (§7.3), and when we asked them all at once outside the schedule.
class BrowseSchedule {
 public:
  struct Schedule {
    TimePoint next{};
    Duration interval{};
    bool asked = false;  // its first query has left
    TimePoint last{};    // when its last query left
  };

  struct Browse {
    std::string type;  // as the caller spelt it, e.g. "_http._tcp.local."
    wire::Name type_name;
    TimePoint started{};
    Schedule query;                          // continuous
    Schedule poll;                           // one-shot
    TimePoint last_poll = TimePoint::min();  // when it was last polled
    TimePoint last_loss = TimePoint::min();  // when a device of the type was last lost
    WantedFn wanted;                         // what its client wants (empty: every instance)
  };

  // `continuous`, `polled`: the cadences in use (a family each, or both on one).
  BrowseSchedule(bool continuous, bool polled, Random& rng)
      : continuous_(continuous), polled_(polled), rng_(rng) {}

  // Starts browsing a type; false when it is not a name or already browsed.
  bool add(std::string_view type, TimePoint now, WantedFn wanted = {});
  const std::vector<Browse>& browses() const { return browses_; }
  Browse& browse(std::size_t i) { return browses_[i]; }
  // The type as browsed for a type name, or an empty text.
  const std::string& type_for(const wire::Name& type_name) const;
  // The client of the browse of this type wants the instance (every one when it has no test).
  bool wants(const wire::Name& type_name, const wire::Name& instance) const;
  bool browsed(const wire::Name& type_name) const;

  // The browses whose query of this cadence may leave now (none when the cadence is not in use).
  // The first query may go with others anywhere in its 20-120 ms window; later ones never before
  // their time, so continuous intervals are at least 1 s and at least double.
  std::vector<std::size_t> due(Cadence cadence, TimePoint now, TimePoint horizon) const;
  // Their query left (on whichever interfaces it was not suppressed): the schedule moves on.
  void sent(Cadence cadence, std::size_t i, TimePoint now);
  // A device was lost because nobody answered for it; it may only have been cut off (a Wi-Fi
  // dip, a switch reboot), so the type's continuous query is brought forward to 1 s from now and
  // its schedule doubles again from there: a new series. Only one: losses that keep coming (an
  // outage catches devices at different points of their TTLs, devices are switched off one by
  // one) never shorten the series that is running, so its intervals go on doubling (§5.2). A loss
  // starts a new series only after a pause in losses longer than the running series' current
  // interval.
  void restart_after_loss(const wire::Name& type_name, TimePoint now);

  // Another host asked browse i's question on this interface and family, with no known answer we
  // would not list ourselves: ours there counts as sent if it is due within a second.
  void asked_by_other(std::uint32_t interface, Family family, std::size_t i, TimePoint now);
  bool asked_for_us(std::uint32_t interface, Family family, std::size_t i, TimePoint now) const;
  // Every browse question is to be asked on this interface and family at once, outside the
  // schedule (an interface, family or address that became usable, sends that failed there, the
  // network back after an outage):
  // false when that was already done at this instant, so one packet leaves, not two. Otherwise
  // it counts as sent there, as another host's question does, so a scheduled query due within a
  // second does not follow it (§5.2: at least a second between the first two).
  bool ask_at_once(std::uint32_t interface, Family family, TimePoint now);
  void forget_interface(std::uint32_t interface);

  TimePoint next_deadline() const;

 private:
  bool in_use(Cadence cadence) const {
    return cadence == Cadence::continuous ? continuous_ : polled_;
  }

  bool continuous_;
  bool polled_;
  Random& rng_;
  std::vector<Browse> browses_;
  // When browse i's question was last asked on an interface and family outside its schedule: by
  // another host, or by us at once.
  std::map<std::tuple<std::uint32_t, Family, std::size_t>, TimePoint> asked_by_others_;
  std::map<std::pair<std::uint32_t, Family>, TimePoint> asked_at_once_;
};

}  // namespace discovery::core
