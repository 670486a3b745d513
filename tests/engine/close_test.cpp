// Closing while the listener is inside resolve: the delivery thread and the resolve waiters
// together, as MdnsEngine closes them (waiters first, then delivery), with no sockets.

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "discovery/engine/event_delivery.hpp"
#include "discovery/engine/resolve_waiters.hpp"
#include "listeners.hpp"
#include "threads.hpp"

namespace discovery::engine {
namespace {

using namespace std::chrono_literals;
using testing::CallLog;
using testing::Counter;
using ::testing::ElementsAre;
using testing::LoggingListener;
using testing::Task;

constexpr const char* kHttp = "_http._tcp.local.";

// An engine whose resolve waits until closed, as one does for a device that never answers. It
// reports just before it starts waiting.
class WaitingEngine : public Engine {
 public:
  WaitingEngine() : delivery_(*this, [] {}) {}

  std::optional<ServiceInfo> resolve(std::string_view, std::string_view) override {
    auto ticket = waiters_.enter();
    if (!ticket) return std::nullopt;
    resolving.add();
    return waiters_.wait(ticket, core::Clock::now() + 1h).info;
  }
  void close() {
    waiters_.close();
    delivery_.close();
  }
  EventDelivery& delivery() { return delivery_; }

  Counter resolving;

 private:
  ResolveWaiters waiters_;
  EventDelivery delivery_;
};

struct Outcome {
  std::atomic<int> handlers_ended{0};
  std::atomic<bool> resolved_something{false};
};

// A listener that resolves each instance, then (optionally) closes the engine itself.
LoggingListener resolving_listener(WaitingEngine& engine, CallLog& log, Outcome& outcome,
                                   bool close_after_resolve) {
  return LoggingListener("http", log,
                         [&engine, &outcome, close_after_resolve](Engine& e, const std::string&,
                                                                  const std::string& name) {
                           if (e.resolve(kHttp, name)) outcome.resolved_something = true;
                           if (close_after_resolve) engine.close();
                           ++outcome.handlers_ended;
                         });
}

TEST(EngineClose, WakesAResolveWaitingInAHandlerAndReturnsOnlyAfterThatHandler) {
  WaitingEngine engine;
  CallLog log;
  Outcome outcome;
  LoggingListener listener = resolving_listener(engine, log, outcome, false);
  engine.delivery().add_listener(kHttp, listener);
  engine.delivery().start();
  engine.delivery().hand(core::BrowseEvent{core::EventKind::added, kHttp, "mic-1", {}});
  engine.resolving.wait_for(1, "a handler that never resolved");

  Task<int> closer("a close that did not wake the resolve", [&] {
    engine.close();
    return outcome.handlers_ended.load();
  });
  EXPECT_EQ(closer.finish(), 1);  // the handler had ended when close returned
  EXPECT_FALSE(outcome.resolved_something);

  engine.delivery().hand(core::BrowseEvent{core::EventKind::added, kHttp, "mic-2", {}});
  EXPECT_FALSE(engine.resolve(kHttp, "mic-2").has_value());
  engine.close();  // idempotent
  EXPECT_THAT(log.lines(), ElementsAre("http added mic-1"));
}

TEST(EngineClose, TwoClosesAtOnceBothReturnAfterTheRunningHandler) {
  WaitingEngine engine;
  CallLog log;
  Outcome outcome;
  LoggingListener listener = resolving_listener(engine, log, outcome, false);
  engine.delivery().add_listener(kHttp, listener);
  engine.delivery().start();
  engine.delivery().hand(core::BrowseEvent{core::EventKind::added, kHttp, "mic-1", {}});
  engine.resolving.wait_for(1, "a handler that never resolved");

  auto close = [&] {
    engine.close();
    return outcome.handlers_ended.load();
  };
  Task<int> one("one of two closes at once", close);
  Task<int> two("the other of two closes at once", close);
  EXPECT_EQ(one.finish(), 1);
  EXPECT_EQ(two.finish(), 1);
}

// The handler is woken from resolve by a close on another thread and closes the engine itself
// while that close waits for it: neither waits for the other.
TEST(EngineClose, FromInsideAHandlerWhileAnotherThreadClosesBothReturn) {
  WaitingEngine engine;
  CallLog log;
  Outcome outcome;
  LoggingListener listener = resolving_listener(engine, log, outcome, true);
  engine.delivery().add_listener(kHttp, listener);
  engine.delivery().start();
  engine.delivery().hand(core::BrowseEvent{core::EventKind::added, kHttp, "mic-1", {}});
  engine.resolving.wait_for(1, "a handler that never resolved");

  Task<int> outside("a close waiting for a handler that closes too", [&] {
    engine.close();
    return outcome.handlers_ended.load();
  });
  EXPECT_EQ(outside.finish(), 1);
  EXPECT_FALSE(outcome.resolved_something);
}

}  // namespace
}  // namespace discovery::engine
