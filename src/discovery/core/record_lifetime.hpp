#pragma once

#include <chrono>
#include <cstdint>

#include "discovery/core/clock.hpp"
#include "discovery/core/random.hpp"

namespace discovery::core {

// How the cache keeps a record alive (RFC 6762 §5.2, §10): what differs for a record that came
// as the answer to a one-shot query (a family without port 5353).
struct LifetimePolicy {
  // Such answers carry TTLs of at most 10 s and nobody refreshes them, so the record lives at
  // least 100 s, past the polls that decide whether its device is there; no maintenance queries.
  // An answer like this does not cut short what an answer from port 5353 still holds valid for
  // more than 30 s: that record stays maintained.
  bool one_shot = false;
};

// The life of one cached record as an explicit state, changed only by the transitions below.
//
//   valid (refresh step 0..4) --goodbye--> goodbye --(1 s)--> expired
//   valid --cache-flush by a newer record--> flushed --(1 s)--> expired
//   valid --two unanswered queries of other hosts--> failed --(10 s)--> expired
//   valid and maintained --TTL runs out, unanswered--> in doubt, running out --(8 s)--> expired
//   valid (not maintained) or failed --TTL runs out--> expired
//   valid or failed --link back, reconfirmed--> in doubt --(10 s)--> expired
//   in doubt --link down again--> as before
//   any state --received again--> valid, refresh step 0
//
// Maintenance queries are due at 80, 85, 90 and 95 % of the TTL plus 0-2 % (§5.2) while the
// record is valid or failed, and, once it ran out, five more over the 8 s it is in doubt (§10.4's
// reconfirmation): on a lossy link (crowded Wi-Fi drops multicast without retries) four answers in
// a row are lost often enough to make devices blink, nine rarely. All of them only while it is
// wanted: §5.2 allows no cache maintenance for records no local client has an interest in (the
// owner decides, set_wanted). Reaching the expiry counts as a loss (nobody answered for the record:
// the device may only be cut off) when the record was maintained or ended by goodbye or
// cache-flush; an unwanted record that runs out is simply gone.
class RecordLifetime {
 public:
  enum class State : std::uint8_t { valid, goodbye, flushed, failed };

  // Received (again) with this TTL: valid, with a fresh maintenance schedule (unless a one-shot
  // answer finds it valid and maintained for longer, which it leaves as it is).
  void renew(std::uint32_t ttl, TimePoint now, const LifetimePolicy& policy, Random& rng);
  // A goodbye (TTL 0) or a newer record with the cache-flush bit: the record goes 1 s from now
  // (§10.1, §10.2). False when it was already ending by then, so nothing changed.
  bool end(State why, TimePoint now);
  // Another host asked for the record without listing it as a known answer; the second such
  // query within 10 s marks it failed, to expire 10 s later (§10.5). Copies of one query (on the
  // other family, or repeated at once) count once. True when this made it fail.
  bool unanswered_query(TimePoint now);
  // The link it was learnt on came back (or the machine woke): the record is in doubt until it
  // is received again, is no known answer meanwhile, and expires 10 s from now unless answered
  // (§10.3, §10.4). False when it was ending anyway.
  bool reconfirm(TimePoint now);
  // The record reached its expiry valid and maintained (wanted, its refreshes all unanswered): it
  // is not ended yet but in doubt, asked for again 1, 2, 3, 4.5 and 6.5 s from now, and expires
  // 8 s from now unless answered. So a device that lost power just after an answer is gone within
  // its TTL + 10 s, with the time to show it. False when it was ending, failed, in doubt already or
  // not maintained: it expires now.
  bool run_out(TimePoint now, Random& rng);
  // The link went away again before the record was answered: it is no longer in doubt, and its
  // expiry is what it was before (a link lost is no device lost; for a record that had run out,
  // now). False when it was not in doubt.
  bool withdraw_doubt();
  bool in_doubt() const { return in_doubt_; }
  // A maintenance query is due by `horizon`: it is taken (the schedule moves to the next step);
  // false when none is due.
  bool take_refresh(TimePoint horizon, Random& rng);
  // Whether a client has an interest in the record, so that it is maintained (records start
  // wanted). A record that becomes wanted is maintained at once: a refresh point already passed
  // is due now.
  void set_wanted(bool wanted, Random& rng);

  State state() const { return state_; }
  // Ended by goodbye or cache-flush: no maintenance, never a known answer.
  bool ending() const { return state_ == State::goodbye || state_ == State::flushed; }
  // Reaching the expiry in this state means nobody answered for it.
  bool unanswered() const { return !ending(); }
  // Kept alive by maintenance queries: last received from port 5353, not as a one-shot answer,
  // and wanted.
  bool maintained() const { return maintained_ && wanted_; }
  std::uint32_t ttl() const { return ttl_; }
  TimePoint received() const { return received_; }
  TimePoint expiry() const { return expiry_; }
  // The next time something happens to the record: a maintenance query or its expiry.
  TimePoint deadline() const { return next_refresh_ < expiry_ ? next_refresh_ : expiry_; }
  // Whole seconds of TTL left.
  std::int64_t remaining_seconds(TimePoint now) const;

 private:
  void schedule_refresh(Random& rng);
  // The refresh points of its schedule: the four of its TTL, and the tries after it ran out.
  std::uint8_t refresh_points() const;

  State state_ = State::valid;
  std::uint32_t ttl_ = 0;   // as last received
  bool maintained_ = true;  // last received from port 5353
  bool wanted_ = true;
  TimePoint received_{};
  TimePoint expiry_{};
  TimePoint next_refresh_ = TimePoint::max();  // max: no maintenance query due
  std::uint8_t refresh_step_ = 0;              // index of the next point (80, 85, 90, 95 %, tries)
  bool in_doubt_ = false;
  TimePoint expiry_before_doubt_{};
  bool running_out_ = false;  // in doubt because it ran out: asked at the tries after ran_out_
  TimePoint ran_out_{};
  std::uint8_t unanswered_queries_ = 0;
  TimePoint first_unanswered_{};
  TimePoint last_unanswered_{};
};

}  // namespace discovery::core
