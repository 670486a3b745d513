#include "discovery/net/event_delivery.hpp"

#include <cctype>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "listeners.hpp"
#include "threads.hpp"

namespace discovery::net {
namespace {

using core::EventKind;
using testing::CallLog;
using testing::Counter;
using ::testing::ElementsAre;
using testing::Gate;
using testing::LoggingListener;

constexpr const char* kHttp = "_http._tcp.local.";

struct NoEngine : Engine {
  std::optional<ServiceInfo> resolve(std::string_view, std::string_view) override {
    return std::nullopt;
  }
};

core::BrowseEvent event(EventKind kind, std::string type, std::string name,
                        std::optional<ServiceInfo> last_known = std::nullopt,
                        std::optional<ServiceInfo> record = std::nullopt) {
  return core::BrowseEvent{kind, std::move(type), std::move(name), std::move(last_known),
                           std::move(record)};
}

ServiceInfo with_port(std::uint16_t port) {
  ServiceInfo info;
  info.port = port;
  return info;
}

std::string upper_case(std::string name) {
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

// Plays the io thread: hands each event once the previous one has been handled.
class Producer {
 public:
  explicit Producer(EventDelivery& delivery, Counter& handled)
      : delivery_(delivery), handled_(handled) {}
  void deliver(core::BrowseEvent e) {
    ASSERT_TRUE(delivery_.ready());
    handed_ = handled_.value() + 1;
    delivery_.hand(std::move(e));
    handled_.wait_for(handed_, "an event handed over but not handled");
  }

 private:
  EventDelivery& delivery_;
  Counter& handled_;
  int handed_ = 0;
};

TEST(EventDelivery, CallsTheListenerOfTheEventsTypeOneEventAtATime) {
  NoEngine engine;
  CallLog log;
  LoggingListener http("http", log);
  LoggingListener other("other", log);
  LoggingListener replaced("replaced", log);
  Counter handled;
  EventDelivery delivery(engine, [&] { handled.add(); });
  delivery.add_listener(kHttp, replaced);
  delivery.add_listener(kHttp, http);  // the last one registered for a type gets its events
  delivery.add_listener("_other._tcp.local.", other);
  delivery.start();

  Producer producer(delivery, handled);
  producer.deliver(event(EventKind::added, kHttp, "a"));
  producer.deliver(event(EventKind::updated, "_HTTP._tcp.LOCAL.", "a"));  // DNS names: any case
  producer.deliver(event(EventKind::added, "_other._tcp.local.", "b"));
  producer.deliver(event(EventKind::added, "_printer._tcp.local.", "p"));  // nobody browses it
  producer.deliver(event(EventKind::removed, kHttp, "a"));
  delivery.close();

  EXPECT_THAT(log.lines(),
              ElementsAre("http added a", "http updated a", "other added b", "http removed a"));
}

TEST(EventDelivery, AHandlerThatThrowsDoesNotStopLaterEvents) {
  NoEngine engine;
  CallLog log;
  LoggingListener failing("http", log, [](Engine&, const std::string&, const std::string&) {
    throw std::runtime_error("handler failed");
  });
  Counter handled;
  EventDelivery delivery(engine, [&] { handled.add(); });
  delivery.add_listener(kHttp, failing);
  delivery.start();

  Producer producer(delivery, handled);
  producer.deliver(event(EventKind::added, kHttp, "a"));
  producer.deliver(event(EventKind::added, kHttp, "b"));
  delivery.close();
  EXPECT_THAT(log.lines(), ElementsAre("http added a", "http added b"));
}

// A handler learns whether more events for its listener follow it: within a batch, yes until the
// last event of that listener (events for others after it do not count); events handed one at a
// time, never; and outside a handler, never.
TEST(EventDelivery, AHandlerKnowsWhetherMoreEventsForItsListenerFollowInTheBatch) {
  NoEngine engine;
  CallLog log;
  EventDelivery* self = nullptr;
  const auto note_more = [&](Engine&, const std::string&, const std::string& name) {
    log.add(name + (self->more_waiting() ? " more" : " last"));
  };
  CallLog calls;
  LoggingListener http("http", calls, note_more);
  LoggingListener other("other", calls, note_more);
  Counter handled;
  EventDelivery delivery(engine, [&] { handled.add(); });
  self = &delivery;
  delivery.add_listener(kHttp, http);
  delivery.add_listener("_other._tcp.local.", other);
  delivery.start();

  std::vector<core::BrowseEvent> batch;
  batch.push_back(event(EventKind::added, kHttp, "a"));
  batch.push_back(event(EventKind::added, "_other._tcp.local.", "o1"));
  batch.push_back(event(EventKind::removed, "_HTTP._tcp.local.", "b"));
  batch.push_back(event(EventKind::added, "_printer._tcp.local.", "p"));  // nobody listens
  batch.push_back(event(EventKind::added, "_other._tcp.local.", "o2"));
  ASSERT_TRUE(delivery.ready());
  delivery.hand(std::move(batch));
  handled.wait_for(1, "a batch handed over but not handled");
  EXPECT_FALSE(delivery.more_waiting());  // not a handler

  Producer producer(delivery, handled);  // one at a time
  producer.deliver(event(EventKind::added, kHttp, "c"));
  producer.deliver(event(EventKind::added, kHttp, "d"));
  delivery.close();

  EXPECT_THAT(log.lines(),
              ElementsAre("a more", "o1 more", "b last", "o2 last", "c last", "d last"));
}

// A resolve made by the handler of a removal gets the removed instance's last known record (which
// may be nothing); any other resolve goes to the querier as usual.
TEST(EventDelivery, InsideARemovalHandlerTheRemovedInstanceHasItsLastKnownRecord) {
  using Answer = std::optional<std::optional<ServiceInfo>>;
  struct Seen {
    Answer same;       // the instance being handled, its name in another case
    Answer other;      // another instance of the type
    Answer elsewhere;  // asked by the test's thread while the handler runs
  };
  NoEngine engine;
  CallLog log;
  std::vector<Seen> seen;
  Counter handled;
  Counter in_handler;
  EventDelivery* self = nullptr;
  std::unique_ptr<Gate> gate;
  Answer elsewhere;
  LoggingListener listener("http", log, [&](Engine&, const std::string&, const std::string& name) {
    in_handler.add();
    gate->pass();
    seen.push_back({self->removal_record("_HTTP._tcp.local.", upper_case(name)),
                    self->removal_record(kHttp, "other"), elsewhere});
  });
  EventDelivery delivery(engine, [&] { handled.add(); });
  self = &delivery;
  delivery.add_listener(kHttp, listener);
  delivery.start();

  ServiceInfo known;
  known.port = 8080;
  const core::BrowseEvent events[] = {
      event(EventKind::added, kHttp, "mic-1", known),
      event(EventKind::removed, kHttp, "mic-1", known),
      event(EventKind::removed, kHttp, "mic-2"),  // never resolved: no record to give
  };
  int n = 0;
  for (const auto& e : events) {
    gate = std::make_unique<Gate>();
    delivery.hand(e);
    in_handler.wait_for(++n, "a handler that never started");
    elsewhere = delivery.removal_record(kHttp, e.name);
    gate->open();
    handled.wait_for(n, "a handler that never ended");
  }
  delivery.close();

  ASSERT_EQ(seen.size(), 3u);
  EXPECT_FALSE(seen[0].same.has_value());  // an addition is resolved by the querier
  ASSERT_TRUE(seen[1].same.has_value());
  ASSERT_TRUE(seen[1].same->has_value());
  EXPECT_EQ((*seen[1].same)->port, 8080);
  ASSERT_TRUE(seen[2].same.has_value());
  EXPECT_FALSE(seen[2].same->has_value());
  for (const Seen& s : seen) {
    EXPECT_FALSE(s.other.has_value());
    EXPECT_FALSE(s.elsewhere.has_value());
  }
}

// A resolve made by the handler of an add or update gets the complete record the event carries,
// and the producer is then told what was handed; an event without one, another instance, or a
// removal go the usual ways.
TEST(EventDelivery, InsideAnAddOrUpdateHandlerACompleteInstanceHasTheEventsRecord) {
  struct Seen {
    std::optional<ServiceInfo> same;   // the instance being handled, its name in another case
    std::optional<ServiceInfo> other;  // another instance of the type
  };
  NoEngine engine;
  CallLog log;
  std::vector<Seen> seen;
  Counter handled;
  EventDelivery* self = nullptr;
  LoggingListener listener("http", log, [&](Engine&, const std::string&, const std::string& name) {
    seen.push_back({self->event_record("_HTTP._tcp.local.", upper_case(name)),
                    self->event_record(kHttp, "other")});
  });
  EventDelivery delivery(engine, [&] { handled.add(); });
  self = &delivery;
  delivery.add_listener(kHttp, listener);
  delivery.start();

  Producer producer(delivery, handled);
  producer.deliver(event(EventKind::added, kHttp, "mic-1", std::nullopt, with_port(8080)));
  producer.deliver(event(EventKind::updated, kHttp, "mic-1", std::nullopt, with_port(8081)));
  producer.deliver(event(EventKind::added, kHttp, "mic-2"));  // incomplete: asks the querier
  producer.deliver(event(EventKind::removed, kHttp, "mic-1", with_port(8081), with_port(1)));
  EXPECT_FALSE(delivery.event_record(kHttp, "mic-1").has_value());  // not a handler
  const auto handed = delivery.take_handed();
  delivery.close();

  ASSERT_EQ(seen.size(), 4u);
  ASSERT_TRUE(seen[0].same.has_value());
  EXPECT_EQ(seen[0].same->port, 8080);
  ASSERT_TRUE(seen[1].same.has_value());
  EXPECT_EQ(seen[1].same->port, 8081);
  EXPECT_FALSE(seen[2].same.has_value());
  EXPECT_FALSE(seen[3].same.has_value());
  for (const Seen& s : seen) EXPECT_FALSE(s.other.has_value());
  ASSERT_EQ(handed.size(), 2u);
  EXPECT_EQ(handed[0].name, "mic-1");
  EXPECT_EQ(handed[0].info.port, 8080);
  EXPECT_EQ(handed[1].info.port, 8081);
  EXPECT_TRUE(delivery.take_handed().empty());
}

// A handler that closes: close returns at once (it cannot wait for its own handler), and that
// handler is the last one.
TEST(EventDelivery, CloseFromInsideAHandlerMakesItTheLastHandler) {
  NoEngine engine;
  CallLog log;
  Counter closed_inside;
  EventDelivery* self = nullptr;
  LoggingListener closing("http", log, [&](Engine&, const std::string&, const std::string&) {
    self->close();
    closed_inside.add();
  });
  Counter handled;
  EventDelivery delivery(engine, [&] { handled.add(); });
  self = &delivery;
  delivery.add_listener(kHttp, closing);
  delivery.start();

  delivery.hand(event(EventKind::added, kHttp, "a"));
  closed_inside.wait_for(1, "a close inside a handler that waited for itself");
  EXPECT_FALSE(delivery.ready());
  delivery.hand(event(EventKind::added, kHttp, "b"));
  delivery.close();  // waits for the thread to end

  EXPECT_THAT(log.lines(), ElementsAre("http added a"));
  EXPECT_EQ(handled.value(), 0);  // nobody is asked for a next event
  EXPECT_FALSE(delivery.add_listener(kHttp, closing));
}

TEST(EventDelivery, CloseIsIdempotentAlsoBeforeStart) {
  NoEngine engine;
  CallLog log;
  LoggingListener listener("http", log);
  EventDelivery never_started(engine, [] {});
  never_started.close();
  never_started.close();
  EXPECT_TRUE(never_started.closing());
  never_started.start();  // too late: no thread

  EventDelivery started(engine, [] {});
  started.add_listener(kHttp, listener);
  started.start();
  started.close();
  started.close();
  started.hand(event(EventKind::added, kHttp, "a"));
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace discovery::net
