#include "discovery/engine/resolve_waiters.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "threads.hpp"

namespace discovery::engine {
namespace {

using namespace std::chrono_literals;
using testing::Counter;
using testing::Task;
using Result = ResolveWaiters::WaitResult;

ServiceInfo record(std::uint16_t port) {
  ServiceInfo info;
  info.name = "mic._http._tcp.local.";
  info.server = "mic.local.";
  info.port = port;
  info.addresses = {"169.254.80.2"};
  return info;
}

core::TimePoint far_off() { return core::Clock::now() + 1h; }

// A caller blocked in resolve: it reports just before it starts waiting.
std::function<Result()> caller(ResolveWaiters& waiters, ResolveWaiters::Ticket ticket,
                               Counter& waiting) {
  return [&waiters, &waiting, ticket] {
    waiting.add();
    return waiters.wait(ticket, far_off());
  };
}
constexpr const char* kUnwoken = "a resolve nobody woke";

TEST(ResolveWaiters, AResultWakesTheCallerBoundToItsIdOnly) {
  ResolveWaiters waiters;
  Counter started;
  auto first = waiters.enter();
  auto second = waiters.enter();
  waiters.bind(first, 1);
  waiters.bind(second, 2);
  Task<Result> first_call(kUnwoken, caller(waiters, first, started));
  Task<Result> second_call(kUnwoken, caller(waiters, second, started));
  started.wait_for(2, "both callers waiting");

  EXPECT_TRUE(waiters.complete(2, record(80)));
  const Result second_result = second_call.finish();
  ASSERT_TRUE(second_result.info.has_value());
  EXPECT_EQ(second_result.info->port, 80);
  EXPECT_FALSE(second_result.timed_out);
  EXPECT_FALSE(waiters.answered(first));

  EXPECT_TRUE(waiters.complete(1, std::nullopt));  // the querier gave up on it
  const Result first_result = first_call.finish();
  EXPECT_FALSE(first_result.info.has_value());
  EXPECT_FALSE(first_result.timed_out);

  EXPECT_FALSE(waiters.complete(1, record(81)));  // answered already: nobody waits for it
  EXPECT_FALSE(waiters.complete(3, record(82)));  // never bound
}

TEST(ResolveWaiters, AResultThatCameBeforeTheWaitIsReturnedEvenPastTheDeadline) {
  ResolveWaiters waiters;
  auto ticket = waiters.enter();
  waiters.bind(ticket, 5);
  waiters.complete(5, record(80));
  EXPECT_TRUE(waiters.answered(ticket));  // counted as a resolve answered from the cache

  const Result result = waiters.wait(ticket, core::Clock::now() - 1s);
  ASSERT_TRUE(result.info.has_value());
  EXPECT_EQ(result.info->port, 80);
  EXPECT_FALSE(result.timed_out);
}

TEST(ResolveWaiters, ACallerPastItsDeadlineTimesOutAndItsLateResultIsDropped) {
  ResolveWaiters waiters;
  auto bound = waiters.enter();
  auto unbound = waiters.enter();  // its resolve has not reached the io thread yet
  waiters.bind(bound, 7);

  for (const auto& ticket : {bound, unbound}) {
    const Result result = waiters.wait(ticket, core::Clock::now());
    EXPECT_FALSE(result.info.has_value());
    EXPECT_TRUE(result.timed_out);
  }
  EXPECT_EQ(waiters.forget(bound), 7u);  // the id the querier is told to cancel
  EXPECT_EQ(waiters.forget(unbound), 0u);
  EXPECT_FALSE(waiters.complete(7, record(80)));
}

// Close while resolves wait, from two threads at once: every caller gets nothing at once, and so
// does every later one.
TEST(ResolveWaiters, CloseWakesEveryCallerWithNothing) {
  ResolveWaiters waiters;
  Counter started;
  std::vector<ResolveWaiters::Ticket> tickets;
  std::vector<std::unique_ptr<Task<Result>>> calls;
  for (core::ResolveId id = 1; id <= 3; ++id) {
    tickets.push_back(waiters.enter());
    if (id != 3) waiters.bind(tickets.back(), id);  // the third has not reached the io thread
    calls.push_back(
        std::make_unique<Task<Result>>(kUnwoken, caller(waiters, tickets.back(), started)));
  }
  started.wait_for(3, "three callers waiting");

  {
    Task<void> one("a close", [&] { waiters.close(); });
    Task<void> two("a close at the same time", [&] { waiters.close(); });
  }
  for (auto& call : calls) {
    const Result result = call->finish();
    EXPECT_FALSE(result.info.has_value());
    EXPECT_FALSE(result.timed_out);  // nothing left to cancel
  }
  EXPECT_TRUE(waiters.closed());
  EXPECT_EQ(waiters.enter(), nullptr);
}

}  // namespace
}  // namespace discovery::engine
