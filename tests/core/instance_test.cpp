// What the listener is told of an instance, as a table: each delivery state, each change to the
// instance, and the poll of the event queue, with the state and the event that follow.
#include "discovery/core/instance.hpp"

#include <chrono>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "discovery/core/event_queue.hpp"

namespace kdtest {
namespace {

using discovery::core::Delivery;
using discovery::core::EventKind;
using discovery::core::EventQueue;
using discovery::core::Instance;
using discovery::core::TimePoint;
using namespace std::chrono_literals;

constexpr TimePoint t0{std::chrono::seconds(100)};

constexpr Delivery kStates[] = {Delivery::unseen,          Delivery::add_pending,
                                Delivery::shown,           Delivery::update_pending,
                                Delivery::removal_pending, Delivery::cycle_pending};

const char* name_of(Delivery d) {
  switch (d) {
    case Delivery::unseen:
      return "unseen";
    case Delivery::add_pending:
      return "add_pending";
    case Delivery::shown:
      return "shown";
    case Delivery::update_pending:
      return "update_pending";
    case Delivery::removal_pending:
      return "removal_pending";
    case Delivery::cycle_pending:
      return "cycle_pending";
  }
  return "?";
}

// A transition's result: the next state, and whether the instance has something to tell.
struct Step {
  Delivery next;
  bool tells;
};

// What a poll of the queue holding the instance gives: the event (none: nothing), the next state,
// and whether the instance is still queued (for what it has left to tell).
struct Poll {
  std::optional<EventKind> event;
  Delivery next;
  bool queued;
};

struct Row {
  Delivery state;
  Step appeared;
  Step vanished;
  Step content_changed;
  Poll poll;
  Poll poll_while_waiting;  // the instance's add or update waits (for its IPv4 address)
};

constexpr auto unseen = Delivery::unseen, add = Delivery::add_pending, shown = Delivery::shown,
               update = Delivery::update_pending, removal = Delivery::removal_pending,
               cycle = Delivery::cycle_pending;
constexpr auto added = EventKind::added, updated = EventKind::updated, removed = EventKind::removed;

const Row kTable[] = {
    //          appeared        vanished          changed          poll
    //          poll while its add or update waits
    {unseen,
     {add, true},
     {unseen, false},
     {unseen, false},
     {std::nullopt, unseen, false},
     {std::nullopt, unseen, false}},
    {add,
     {add, true},
     {unseen, false},
     {add, true},
     {added, shown, false},
     {std::nullopt, add, true}},
    {shown,
     {cycle, true},
     {removal, true},
     {update, true},
     {std::nullopt, shown, false},
     {std::nullopt, shown, false}},
    {update,
     {cycle, true},
     {removal, true},
     {update, true},
     {updated, shown, false},
     {std::nullopt, update, true}},
    {removal,
     {cycle, true},
     {removal, true},
     {removal, true},
     {removed, unseen, false},
     {removed, unseen, false}},
    // A removal, then an add: the instance stays first in the queue for the add.
    {cycle,
     {cycle, true},
     {removal, true},
     {cycle, true},
     {removed, add, true},
     {removed, add, true}},
};

Instance instance_in(Delivery state) {
  Instance in;
  discovery::wire::Name::from_dotted("device._http._tcp.local.", &in.name);
  in.type = "_http._tcp.local.";
  in.delivery = state;
  return in;
}

TEST(Delivery, StateByChangeGivesTheNextState) {
  ASSERT_EQ(std::size(kTable), std::size(kStates));
  for (const Row& row : kTable) {
    SCOPED_TRACE(name_of(row.state));
    const auto check = [&](bool (Instance::*change)(), const Step& want, const char* what) {
      Instance in = instance_in(row.state);
      EXPECT_EQ((in.*change)(), want.tells) << what;
      EXPECT_EQ(in.delivery, want.next) << what << ": " << name_of(in.delivery);
    };
    check(&Instance::appeared, row.appeared, "appeared");
    check(&Instance::vanished, row.vanished, "vanished");
    check(&Instance::content_changed, row.content_changed, "content changed");
  }
}

TEST(Delivery, PollGivesTheEventOfTheStateAndTheNextState) {
  for (const Row& row : kTable) {
    for (const bool waits : {false, true}) {
      SCOPED_TRACE(std::string(name_of(row.state)) + (waits ? ", waiting" : ""));
      const Poll& want = waits ? row.poll_while_waiting : row.poll;
      Instance in = instance_in(row.state);
      EventQueue queue;
      queue.push(&in);
      std::vector<Instance*> left;
      const auto event = queue.poll(
          &left, t0, [&](const Instance&) { return waits ? t0 + 1s : TimePoint::min(); });
      ASSERT_EQ(event.has_value(), want.event.has_value());
      if (event) {
        EXPECT_EQ(event->kind, *want.event);
        EXPECT_EQ(event->name, "device._http._tcp.local.");
        EXPECT_EQ(event->type, "_http._tcp.local.");
      }
      EXPECT_EQ(in.delivery, want.next) << name_of(in.delivery);
      EXPECT_EQ(in.queued, want.queued);
      EXPECT_EQ(queue.size(), want.queued ? 1u : 0u);
      EXPECT_EQ(left.size(), want.queued ? 0u : 1u);
    }
  }
}

// The queue tells each instance once, in the order of its first undelivered change: a burst of
// changes is one event, one that went and came back is a removal then an add, and an instance
// whose add waits lets those behind it go first, and is told when its wait ends.
TEST(Delivery, QueueTellsEachInstanceOnceInTheOrderOfItsFirstChange) {
  Instance first = instance_in(unseen);
  Instance second = instance_in(shown);
  Instance third = instance_in(shown);
  discovery::wire::Name::from_dotted("second._http._tcp.local.", &second.name);
  discovery::wire::Name::from_dotted("third._http._tcp.local.", &third.name);
  EventQueue queue;
  std::vector<Instance*> left;
  const auto push_if = [&](Instance& in, bool tells) {
    if (tells) queue.push(&in);
  };
  push_if(first, first.appeared());
  push_if(second, second.content_changed());
  push_if(first, first.content_changed());
  push_if(second, second.content_changed());
  push_if(third, third.vanished());
  push_if(third, third.appeared());
  EXPECT_EQ(queue.size(), 3u);
  const auto next = [&](TimePoint now) {  // first's add waits until t0 + 1 s
    return queue.poll(
        &left, now, [&](const Instance& in) { return &in == &first ? t0 + 1s : TimePoint::min(); });
  };
  auto e = next(t0);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, updated);
  EXPECT_EQ(e->name, "second._http._tcp.local.");
  e = next(t0);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, removed);
  EXPECT_EQ(e->name, "third._http._tcp.local.");
  e = next(t0);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, added);
  EXPECT_EQ(e->name, "third._http._tcp.local.");
  EXPECT_FALSE(next(t0 + 999ms));
  EXPECT_EQ(queue.size(), 1u);  // held, still queued
  e = next(t0 + 1s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, added);
  EXPECT_EQ(e->name, "device._http._tcp.local.");
  EXPECT_FALSE(next(t0 + 1s));
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_EQ(left.size(), 3u);
}

// A held add is looked at again, in its place, when its instance is settled (its wait may have
// ended early) or changes again, not only when the time it waited for comes.
TEST(Delivery, HeldEventIsLookedAtAgainWhenItsInstanceChanges) {
  for (const bool by_push : {false, true}) {
    SCOPED_TRACE(by_push ? "pushed again" : "rechecked");
    Instance first = instance_in(unseen);
    Instance second = instance_in(unseen);
    discovery::wire::Name::from_dotted("second._http._tcp.local.", &second.name);
    EventQueue queue;
    std::vector<Instance*> left;
    first.appeared();
    queue.push(&first);
    TimePoint first_until = t0 + 3s;
    const auto next = [&] {
      return queue.poll(&left, t0, [&](const Instance& in) {
        return &in == &first ? first_until : TimePoint::min();
      });
    };
    EXPECT_FALSE(next());
    second.appeared();
    queue.push(&second);
    first_until = TimePoint::min();  // what it waited for came
    if (by_push) {
      first.content_changed();  // no change of state, but it is pushed again
      queue.push(&first);
    } else {
      queue.recheck(&first);
    }
    auto e = next();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->name, "device._http._tcp.local.");  // first in its place, before second
    e = next();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->name, "second._http._tcp.local.");
    EXPECT_EQ(queue.size(), 0u);
  }
}

}  // namespace
}  // namespace kdtest
