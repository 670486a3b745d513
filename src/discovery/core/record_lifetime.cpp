// Transitions of a cached record's life.
#include "discovery/core/record_lifetime.hpp"

#include <algorithm>
#include <array>

namespace discovery::core {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kMaxTtlSeconds = 24 * 3600;
// A record from a one-shot answer lives past the two polls after the next one at their longest
// interval (32 s), so only the polls decide whether its device is there.
constexpr auto kOneShotLifetime = 100s;
// ... but does not take over a record last received from port 5353 that is valid for longer than
// this: that one stays maintained.
constexpr auto kOneShotTakeOver = 30s;
// Goodbye and cache-flush (§10.1, §10.2).
constexpr auto kEndDelay = 1s;
// Cache maintenance at 80, 85, 90, 95 % of the TTL, plus 0-2 % (in per mille).
constexpr std::uint32_t kRefreshFirstPerMille = 800;
constexpr std::uint32_t kRefreshStepPerMille = 50;
constexpr std::uint32_t kRefreshJitterPerMille = 20;
constexpr std::uint8_t kRefreshSteps = 4;
// Passive observation of failures (§10.5).
constexpr std::uint8_t kUnansweredQueries = 2;
constexpr auto kUnansweredWindow = 10s;
constexpr auto kFailedDelay = 10s;
constexpr auto kSameQuery = 500ms;
// Reconfirmation (§10.4): a record in doubt that nothing answers goes this much later.
constexpr auto kReconfirmDelay = 10s;
// A wanted record that ran out unanswered is asked for again this long after it did: at least 1 s
// after its last refresh question (at most 97 % of the TTL; a responder multicasts a record at
// most once a second, §6), then 1 s apart, then spreading out, as losses come in bursts. It goes
// when none is answered by kRunOutDoubt, which leaves the last one 1.5 s for its answer.
constexpr std::array<Duration, 5> kRunOutTries = {1s, 2s, 3s, 4500ms, 6500ms};
constexpr auto kRunOutDoubt = 8s;
constexpr auto kRunOutTryCount = static_cast<std::uint8_t>(kRunOutTries.size());
static_assert(kRunOutTries.back() < kRunOutDoubt && kRunOutDoubt <= kReconfirmDelay);

}  // namespace

void RecordLifetime::renew(std::uint32_t ttl, TimePoint now, const LifetimePolicy& policy,
                           Random& rng) {
  Duration lifetime = std::chrono::seconds(std::min(ttl, kMaxTtlSeconds));
  if (policy.one_shot) {
    lifetime = std::max(lifetime, Duration(kOneShotLifetime));
    if (state_ == State::valid && maintained_ && expiry_ >= now + kOneShotTakeOver) {
      return;
    }
  }
  state_ = State::valid;
  ttl_ = ttl;
  received_ = now;
  expiry_ = now + lifetime;
  maintained_ = !policy.one_shot;
  in_doubt_ = false;
  running_out_ = false;
  refresh_step_ = 0;
  unanswered_queries_ = 0;
  schedule_refresh(rng);
}

bool RecordLifetime::end(State why, TimePoint now) {
  const TimePoint when = now + kEndDelay;
  if (ending() && expiry_ <= when) {
    return false;
  }
  state_ = why;
  expiry_ = std::min(expiry_, when);
  next_refresh_ = TimePoint::max();
  return true;
}

bool RecordLifetime::unanswered_query(TimePoint now) {
  if (ending()) {
    return false;
  }
  if (unanswered_queries_ != 0 && now - last_unanswered_ < kSameQuery) {
    return false;  // the same query again, on the other family
  }
  last_unanswered_ = now;
  if (unanswered_queries_ == 0 || now - first_unanswered_ > kUnansweredWindow) {
    unanswered_queries_ = 1;
    first_unanswered_ = now;
    return false;
  }
  if (unanswered_queries_ >= kUnansweredQueries || ++unanswered_queries_ < kUnansweredQueries) {
    return false;
  }
  state_ = State::failed;
  expiry_ = std::min(expiry_, now + kFailedDelay);
  return true;
}

bool RecordLifetime::reconfirm(TimePoint now) {
  if (ending()) {
    return false;
  }
  if (!in_doubt_) {
    expiry_before_doubt_ = expiry_;
  }
  in_doubt_ = true;
  expiry_ = std::min(expiry_, now + kReconfirmDelay);
  return true;
}

bool RecordLifetime::run_out(TimePoint now, Random& rng) {
  if (state_ != State::valid || in_doubt_ || !maintained()) {
    return false;
  }
  in_doubt_ = true;
  expiry_before_doubt_ = expiry_;
  running_out_ = true;
  ran_out_ = now;
  expiry_ = now + kRunOutDoubt;
  refresh_step_ = kRefreshSteps;
  schedule_refresh(rng);
  return true;
}

bool RecordLifetime::withdraw_doubt() {
  if (!in_doubt_) {
    return false;
  }
  in_doubt_ = false;
  if (running_out_) {  // nothing is asked on a link that is down: it is not kept in doubt
    running_out_ = false;
    next_refresh_ = TimePoint::max();
  }
  if (!ending()) {
    expiry_ = expiry_before_doubt_;
  }
  return true;
}

bool RecordLifetime::take_refresh(TimePoint horizon, Random& rng) {
  if (ending() || next_refresh_ > horizon) {
    return false;
  }
  while (refresh_step_ < refresh_points() && next_refresh_ <= horizon) {
    ++refresh_step_;
    schedule_refresh(rng);
  }
  return true;
}

void RecordLifetime::set_wanted(bool wanted, Random& rng) {
  if (wanted_ == wanted) {
    return;
  }
  wanted_ = wanted;
  schedule_refresh(rng);
}

std::int64_t RecordLifetime::remaining_seconds(TimePoint now) const {
  return std::chrono::duration_cast<std::chrono::seconds>(expiry_ - now).count();
}

std::uint8_t RecordLifetime::refresh_points() const {
  return running_out_ ? static_cast<std::uint8_t>(kRefreshSteps + kRunOutTryCount) : kRefreshSteps;
}

void RecordLifetime::schedule_refresh(Random& rng) {
  if (!maintained() || ending() || refresh_step_ >= refresh_points()) {
    next_refresh_ = TimePoint::max();
    return;
  }
  if (running_out_) {
    next_refresh_ =
        ran_out_ + kRunOutTries[static_cast<std::size_t>(refresh_step_ - kRefreshSteps)];
    return;
  }
  const auto ttl_ms =
      std::chrono::milliseconds(std::chrono::seconds(std::min(ttl_, kMaxTtlSeconds))).count();
  const std::uint32_t per_mille =
      kRefreshFirstPerMille + kRefreshStepPerMille * refresh_step_ +
      static_cast<std::uint32_t>(rng.between(0, kRefreshJitterPerMille));
  next_refresh_ = received_ + std::chrono::milliseconds(ttl_ms * per_mille / 1000);
}

}  // namespace discovery::core
