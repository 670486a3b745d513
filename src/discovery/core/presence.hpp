#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "discovery/core/clock.hpp"
#include "discovery/core/link.hpp"
#include "discovery/core/record_lifetime.hpp"
#include "discovery/wire/name.hpp"

namespace discovery::core {

struct Instance;
struct View;
class BrowseSchedule;
struct OneShotFamilies;

// What settling does where a device is lost: its PTR leaves that link's cache; false when the
// cache held none. A reference to the caller's callable, for the length of the call.
class EndPtrOn {
 public:
  template <typename F>
  explicit EndPtrOn(const F& f)
      : object_(std::addressof(f)), call_([](const void* o, std::uint32_t index) {
          return (*static_cast<const F*>(o))(index);
        }) {}
  bool operator()(std::uint32_t index) const { return call_(object_, index); }

 private:
  const void* object_;
  bool (*call_)(const void*, std::uint32_t);
};

// The loss detector. An instance is present while a link's cache holds its PTR record. A device
// that stops answering is lost on a link when its SRV, or every address of its target, runs out
// there (on its source link; elsewhere its SRV): its PTR there ends (each link's cache stands
// alone, §14), and it is gone when no link holds its PTR any more. The loss of an instance a client
// resolved starts a new browse series (so a device that restarted is found again at once); a loss
// nobody answered for is noted on its link (which is how an outage there is told).
//
// A record counts when it reached its expiry unanswered while maintained, or after a goodbye or a
// cache-flush; one nobody maintained (last learnt from a one-shot answer, or no client has an
// interest in it) is no loss.
//
// What an instance's presence remembers between two settlings: its view when last settled, and
// the links on which one of its SRV or address records expired since.
class Presence {
 public:
  // One of its SRV or address records leaves link `index`'s cache; `expired`: it reached its
  // expiry (as opposed to being dropped with its link or purged).
  void record_erased(std::uint32_t index, const RecordLifetime& life, bool expired);

 private:
  friend bool settle_presence(Instance& in, View& v, Links& links, OneShotFamilies one_shot,
                              BrowseSchedule& browses, EndPtrOn end_ptr_on, TimePoint now);

  bool had_srv_ = false;
  bool had_address_ = false;
  wire::Name last_target_;
  // The links on which one of its SRV or address records expired since it was last settled.
  std::vector<std::uint32_t> lost_on_;
  bool unanswered_ = false;  // ... and had not been said goodbye to or replaced
};

// Its PTR record left link `index`'s cache (the instance no longer counts it); `unanswered`: it
// expired and nobody had said goodbye to it. Only the loss of an instance a client resolved
// starts a new browse series: the names of a flood nobody wants running out cost no questions.
void ptr_erased(const Instance& in, std::uint32_t index, bool unanswered, BrowseSchedule& browses,
                Links& links, TimePoint now);

// The first step of settling an instance whose records changed: where its SRV, or every address
// of its target, ran out (see above), the device is lost, and its PTR there ends (`end_ptr_on`
// removes it from that link's cache; false when there was none). Another link that still holds
// its PTR keeps it, and it is shown from there. (For an instance known only from one-shot answers
// the PTR polls decide that: an expired record is asked for again instead.) `v` is its view, taken
// again when its source link changed. Returns whether it is present.
bool settle_presence(Instance& in, View& v, Links& links, OneShotFamilies one_shot,
                     BrowseSchedule& browses, EndPtrOn end_ptr_on, TimePoint now);

}  // namespace discovery::core
