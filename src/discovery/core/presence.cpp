// The loss detector: when an instance counts as lost, on which link, and when the browse restarts.
#include "discovery/core/presence.hpp"

#include <algorithm>

#include "discovery/core/browse_schedule.hpp"
#include "discovery/core/instance.hpp"
#include "discovery/core/one_shot.hpp"
#include "discovery/core/service_view.hpp"

namespace discovery::core {

void Presence::record_erased(std::uint32_t index, const RecordLifetime& life, bool expired) {
  const bool unanswered = expired && life.unanswered();
  // A record last learnt from a one-shot answer that runs out is asked for again, not a loss: the
  // polls decide whether the device is there. One that nobody maintained (no client has an
  // interest in it) is simply gone.
  const bool lost = expired && (life.maintained() || life.ending());
  if (lost && std::find(lost_on_.begin(), lost_on_.end(), index) == lost_on_.end()) {
    lost_on_.push_back(index);
  }
  unanswered_ = unanswered_ || (unanswered && lost);
}

void ptr_erased(const Instance& in, std::uint32_t index, bool unanswered, BrowseSchedule& browses,
                Links& links, TimePoint now) {
  if (unanswered && !in.has_ptr() && in.interest) {
    browses.restart_after_loss(in.type_name, now);
    note_loss(links, index, now);
  }
}

bool settle_presence(Instance& in, View& v, Links& links, OneShotFamilies one_shot,
                     BrowseSchedule& browses, EndPtrOn end_ptr_on, TimePoint now) {
  Presence& p = in.presence;
  bool present = in.has_ptr();
  if (present && !p.lost_on_.empty() && !known_only_from_polls(in, links, one_shot)) {
    for (std::uint32_t index : p.lost_on_) {
      bool lost = false;
      if (index == in.source) {
        const bool srv_lost = p.had_srv_ && !v.has_srv;
        const bool addresses_lost =
            p.had_address_ && v.has_srv && v.info.addresses.empty() && v.target == p.last_target_;
        lost = srv_lost || addresses_lost;
      } else {
        lost = !view_on(in, links, index).has_srv;
      }
      if (lost && end_ptr_on(index) && p.unanswered_) {
        note_loss(links, index, now);
      }
    }
    present = in.has_ptr();
    if (!present && p.unanswered_ && in.interest) {
      browses.restart_after_loss(in.type_name, now);
    }
    if (present) {
      in.set_source(choose_source(in, links));
      v = view_of(in, links);
    }
  }
  p.lost_on_.clear();
  p.unanswered_ = false;
  p.had_srv_ = v.has_srv;
  p.had_address_ = !v.info.addresses.empty();
  p.last_target_ = v.target;
  return present;
}

}  // namespace discovery::core
