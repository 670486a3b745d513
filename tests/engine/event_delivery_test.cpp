#include "discovery/engine/event_delivery.hpp"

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

namespace discovery::engine {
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
                        std::optional<ServiceInfo> record = std::nullopt) {
  return core::BrowseEvent{kind, std::move(type), std::move(name), std::move(record)};
}

// An add or update of a wanted instance whose attempt gave up: its resolve answers nothing.
core::BrowseEvent given_up(EventKind kind, std::string type, std::string name) {
  core::BrowseEvent e = event(kind, std::move(type), std::move(name));
  e.answers_nothing = true;
  return e;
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
  batch.push_back(event(EventKind::added, "_other._tcp.local.", "o2", with_port(80)));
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

// A listener that draws as the program's does: after an event, unless more_events_waiting says
// its next event follows at once. It wants every instance but those named "other...".
class DrawingListener : public ServiceListener {
 public:
  explicit DrawingListener(CallLog& log) : log_(log) {}
  void add_service(Engine& e, const std::string&, const std::string& n) override {
    handle(e, "added " + n);
  }
  void update_service(Engine& e, const std::string&, const std::string& n) override {
    handle(e, "updated " + n);
  }
  void remove_service(Engine& e, const std::string&, const std::string& n) override {
    handle(e, "removed " + n);
  }
  bool wants(std::string_view name) const override { return !name.starts_with("other"); }

 private:
  void handle(Engine& engine, std::string line) {
    log_.add(std::move(line));
    if (!engine.more_events_waiting()) log_.add("draw");
  }
  CallLog& log_;
};

struct DelegatingEngine : Engine {
  EventDelivery* delivery = nullptr;
  std::optional<ServiceInfo> resolve(std::string_view, std::string_view) override {
    return std::nullopt;
  }
  bool more_events_waiting() const override { return delivery->more_waiting(); }
};

// A change is left to be drawn with the next event for the listener only when that one follows at
// once; an add of a wanted instance without its record (that does not answer nothing) would block
// in resolve, so what comes before it is drawn first.
TEST(EventDelivery, AChangeIsDrawnBeforeAnEventThatMayWaitAndOnceAfterOnesThatDoNot) {
  const ServiceInfo record = with_port(80);
  struct Row {
    const char* what;
    std::vector<core::BrowseEvent> batch;
    std::vector<std::string> log;
  };
  const Row rows[] = {
      {"complete add, then an add without a record",
       {event(EventKind::added, kHttp, "a", record), event(EventKind::added, kHttp, "b")},
       {"added a", "draw", "added b", "draw"}},
      {"complete add and update",
       {event(EventKind::added, kHttp, "a", record), event(EventKind::updated, kHttp, "b", record)},
       {"added a", "updated b", "draw"}},
      {"complete add, then removals with and without a record",
       {event(EventKind::added, kHttp, "a", record), event(EventKind::removed, kHttp, "b"),
        event(EventKind::removed, kHttp, "c", record)},
       {"added a", "removed b", "removed c", "draw"}},
      {"an unwanted instance without a record in between",
       {event(EventKind::added, kHttp, "a", record), event(EventKind::added, kHttp, "other-1"),
        event(EventKind::updated, kHttp, "c", record)},
       {"added a", "added other-1", "updated c", "draw"}},
      {"an add without a record first, then complete ones",
       {event(EventKind::added, kHttp, "a"), event(EventKind::added, kHttp, "b", record),
        event(EventKind::added, kHttp, "c", record)},
       {"added a", "added b", "added c", "draw"}},
      {"complete add, then an add and an update that answer nothing",
       {event(EventKind::added, kHttp, "a", record), given_up(EventKind::added, kHttp, "b"),
        given_up(EventKind::updated, kHttp, "c")},
       {"added a", "added b", "updated c", "draw"}},
  };
  for (const Row& row : rows) {
    DelegatingEngine engine;
    CallLog log;
    DrawingListener listener(log);
    Counter handled;
    EventDelivery delivery(engine, [&] { handled.add(); });
    engine.delivery = &delivery;
    delivery.add_listener(kHttp, listener);
    delivery.start();
    delivery.hand(row.batch);
    handled.wait_for(1, "a batch handed over but not handled");
    delivery.close();
    EXPECT_EQ(log.lines(), row.log) << row.what;
  }

  // Events that come one at a time are each drawn at once.
  DelegatingEngine engine;
  CallLog log;
  DrawingListener listener(log);
  Counter handled;
  EventDelivery delivery(engine, [&] { handled.add(); });
  engine.delivery = &delivery;
  delivery.add_listener(kHttp, listener);
  delivery.start();
  Producer producer(delivery, handled);
  producer.deliver(event(EventKind::added, kHttp, "a", record));
  producer.deliver(event(EventKind::updated, kHttp, "a", record));
  producer.deliver(event(EventKind::removed, kHttp, "a", record));
  delivery.close();
  EXPECT_THAT(log.lines(),
              ElementsAre("added a", "draw", "updated a", "draw", "removed a", "draw"));
}

// A resolve made by a handler of the instance being handled is answered from its event when the
// event has an answer: the record of an add or update that carries one, whatever a removal
// carries (nothing included), and nothing for an add or update whose attempt gave up. Any other
// add or update without a record, another instance, or a resolve from another thread go to the
// querier.
TEST(EventDelivery, AHandlersResolveOfItsInstanceIsAnsweredFromTheEvent) {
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
    seen.push_back({self->answer("_HTTP._tcp.local.", upper_case(name)),
                    self->answer(kHttp, "other"), elsewhere});
  });
  EventDelivery delivery(engine, [&] { handled.add(); });
  self = &delivery;
  delivery.add_listener(kHttp, listener);
  delivery.start();

  struct Row {
    core::BrowseEvent event;
    Answer want;
  };
  const Row rows[] = {
      {event(EventKind::added, kHttp, "mic-1", with_port(8080)), with_port(8080)},
      {event(EventKind::updated, kHttp, "mic-1", with_port(8081)), with_port(8081)},
      {event(EventKind::added, kHttp, "mic-2"), std::nullopt},  // incomplete: the querier's
      {given_up(EventKind::added, kHttp, "mic-4"), std::optional<ServiceInfo>{}},  // gave up
      {event(EventKind::removed, kHttp, "mic-1", with_port(8081)), with_port(8081)},
      {event(EventKind::removed, kHttp, "mic-3"), std::optional<ServiceInfo>{}},  // never complete
  };
  int n = 0;
  for (const Row& row : rows) {
    gate = std::make_unique<Gate>();
    delivery.hand(row.event);
    in_handler.wait_for(++n, "a handler that never started");
    elsewhere = delivery.answer(kHttp, row.event.name);
    gate->open();
    handled.wait_for(n, "a handler that never ended");
  }
  const std::uint64_t answered = delivery.answered();
  delivery.close();

  ASSERT_EQ(seen.size(), std::size(rows));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].same, rows[i].want) << rows[i].event.name << " row " << i;
    EXPECT_FALSE(seen[i].other.has_value()) << i;
    EXPECT_FALSE(seen[i].elsewhere.has_value()) << i;
  }
  EXPECT_EQ(answered, 5u);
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
}  // namespace discovery::engine
