// A cached record's life as a table: each state it can be in, each input it can get, and the state
// and expiry that follow.
#include "discovery/core/record_lifetime.hpp"

#include <chrono>
#include <functional>

#include <gtest/gtest.h>

namespace kdtest {
namespace {

using namespace std::chrono_literals;
using discovery::core::Duration;
using discovery::core::LifetimePolicy;
using discovery::core::Random;
using discovery::core::RecordLifetime;
using discovery::core::TimePoint;
using State = RecordLifetime::State;

// The record was received 5 s before t0 with a TTL of 120 s (it expires at t0 + 115 s); its start
// state is reached at t0 (two unanswered queries begin 2 s earlier), and the input comes at t1.
const TimePoint t0 = TimePoint{} + 1000h;
const TimePoint t1 = t0 + 600ms;

struct Start {
  const char* what;
  std::function<void(RecordLifetime&, Random&)> reach;
};

void received(RecordLifetime& r, Random& rng) { r.renew(120, t0 - 5s, {}, rng); }

const Start kStarts[] = {
    {"valid", [](RecordLifetime& r, Random& rng) { received(r, rng); }},
    {"goodbye",
     [](RecordLifetime& r, Random& rng) {
       received(r, rng);
       r.end(State::goodbye, t0);
     }},
    {"flushed",
     [](RecordLifetime& r, Random& rng) {
       received(r, rng);
       r.end(State::flushed, t0);
     }},
    {"failed",
     [](RecordLifetime& r, Random& rng) {
       received(r, rng);
       r.unanswered_query(t0 - 2s);
       r.unanswered_query(t0);
     }},
    {"in doubt",
     [](RecordLifetime& r, Random& rng) {
       received(r, rng);
       r.reconfirm(t0);
     }},
    {"goodbye while in doubt",
     [](RecordLifetime& r, Random& rng) {
       received(r, rng);
       r.reconfirm(t0);
       r.end(State::goodbye, t0);
     }},
    {"ran out",  // received 20 s before t0 with a TTL of 20 s, unanswered since
     [](RecordLifetime& r, Random& rng) {
       r.renew(20, t0 - 20s, {}, rng);
       r.run_out(t0, rng);
     }},
};

struct Input {
  const char* what;
  // What the transition returns (renewals return nothing: true).
  std::function<bool(RecordLifetime&, Random&)> apply;
};

const Input kInputs[] = {
    {"received again",
     [](RecordLifetime& r, Random& rng) {
       r.renew(120, t1, {}, rng);
       return true;
     }},
    {"one-shot answer",
     [](RecordLifetime& r, Random& rng) {
       LifetimePolicy one_shot;
       one_shot.one_shot = true;
       r.renew(10, t1, one_shot, rng);
       return true;
     }},
    {"goodbye", [](RecordLifetime& r, Random&) { return r.end(State::goodbye, t1); }},
    {"cache-flush", [](RecordLifetime& r, Random&) { return r.end(State::flushed, t1); }},
    {"two unanswered queries 2 s apart",
     [](RecordLifetime& r, Random&) {
       r.unanswered_query(t1);
       return r.unanswered_query(t1 + 2s);
     }},
    {"link back", [](RecordLifetime& r, Random&) { return r.reconfirm(t1); }},
    {"link down again", [](RecordLifetime& r, Random&) { return r.withdraw_doubt(); }},
    {"reaches its expiry",
     [](RecordLifetime& r, Random& rng) { return r.run_out(r.expiry(), rng); }},
};

struct Outcome {
  bool returns;
  State state;
  bool in_doubt;
  Duration expiry;  // after t0
  bool maintained = true;
};

constexpr auto V = State::valid, G = State::goodbye, F = State::flushed, X = State::failed;
constexpr Duration kFresh = 120600ms;    // received again at t1
constexpr Duration kOneShot = 100600ms;  // a one-shot answer lives 100 s from t1

// Rows: the starts above; columns: the inputs above.
const Outcome kTable[7][8] = {
    // valid
    {{true, V, false, kFresh},
     {true, V, false, 115s},  // valid for longer than 30 s: the one-shot answer leaves it
     {true, G, false, 1600ms},
     {true, F, false, 1600ms},
     {true, X, false, 12600ms},
     {true, V, true, 10600ms},
     {false, V, false, 115s},
     {true, V, true, 123s}},  // asked again for 8 s before it goes
    // goodbye
    {{true, V, false, kFresh},
     {true, V, false, kOneShot, false},
     {false, G, false, 1s},
     {false, G, false, 1s},
     {false, G, false, 1s},
     {false, G, false, 1s},
     {false, G, false, 1s},
     {false, G, false, 1s}},
    // flushed
    {{true, V, false, kFresh},
     {true, V, false, kOneShot, false},
     {false, F, false, 1s},
     {false, F, false, 1s},
     {false, F, false, 1s},
     {false, F, false, 1s},
     {false, F, false, 1s},
     {false, F, false, 1s}},
    // failed
    {{true, V, false, kFresh},
     {true, V, false, kOneShot, false},
     {true, G, false, 1600ms},
     {true, F, false, 1600ms},
     {false, X, false, 10s},  // failed once: the next queries change nothing
     {true, X, true, 10s},
     {false, X, false, 10s},
     {false, X, false, 10s}},  // goes as other hosts' queries tell
    // in doubt
    {{true, V, false, kFresh},
     {true, V, false, kOneShot, false},  // valid for less than 30 s
     {true, G, true, 1600ms},
     {true, F, true, 1600ms},
     {true, X, true, 10s},
     {true, V, true, 10s},    // still from the first reconfirmation
     {true, V, false, 115s},  // the expiry it had before
     {false, V, true, 10s}},  // its reconfirmation went unanswered
    // goodbye while in doubt
    {{true, V, false, kFresh},
     {true, V, false, kOneShot, false},
     {false, G, true, 1s},
     {false, G, true, 1s},
     {false, G, true, 1s},
     {false, G, true, 1s},
     {true, G, false, 1s},  // no longer in doubt, but still going
     {false, G, true, 1s}},
    // ran out
    {{true, V, false, kFresh},
     {true, V, false, kOneShot, false},
     {true, G, true, 1600ms},
     {true, F, true, 1600ms},
     {true, X, true, 8s},
     {true, V, true, 8s},
     {true, V, false, 0s},  // nothing is asked on a link that is down: it goes now
     {false, V, true, 8s}},
};

TEST(RecordLifetime, StateByInputGivesTheNextStateAndExpiry) {
  for (std::size_t s = 0; s < std::size(kStarts); ++s) {
    for (std::size_t i = 0; i < std::size(kInputs); ++i) {
      SCOPED_TRACE(std::string(kStarts[s].what) + " x " + kInputs[i].what);
      Random rng(7);
      RecordLifetime r;
      kStarts[s].reach(r, rng);
      const Outcome& want = kTable[s][i];
      EXPECT_EQ(kInputs[i].apply(r, rng), want.returns);
      EXPECT_EQ(r.state(), want.state);
      EXPECT_EQ(r.in_doubt(), want.in_doubt);
      EXPECT_EQ(r.expiry() - t0, want.expiry);
      EXPECT_EQ(r.maintained(), want.maintained);
      EXPECT_EQ(r.ending(), want.state == G || want.state == F);
    }
  }
}

}  // namespace
}  // namespace kdtest
