#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "discovery/core/clock.hpp"
#include "discovery/core/events.hpp"
#include "discovery/service_info.hpp"

namespace discovery::engine {

// The callers blocked in resolve: each waits for the io thread to hand back its result, for its
// deadline, or for close, whichever comes first.
//
// A caller enters, has the io thread start the resolve and bind() the waiter to the querier's
// resolve id, then waits. The io thread complete()s results by id; a result nobody waits for any
// more is dropped. A caller that gave up has the io thread forget() the waiter, which yields the id
// to cancel in the querier.
//
// Threads: any number of callers; bind, complete and forget from the io thread; close from any
// thread, several at once. Its own mutex guards everything; no other lock is taken while it is
// held.
class ResolveWaiters {
 public:
  struct Waiter;
  using Ticket = std::shared_ptr<Waiter>;

  struct WaitResult {
    std::optional<ServiceInfo> info;  // the record, or nothing: not found, timed out or closed
    bool timed_out = false;           // neither answered nor closed: the querier may still ask
  };

  ResolveWaiters();
  ~ResolveWaiters();
  ResolveWaiters(const ResolveWaiters&) = delete;
  ResolveWaiters& operator=(const ResolveWaiters&) = delete;

  // A new waiter, or nothing once closed.
  Ticket enter();
  // Blocks until the waiter is answered, the deadline passes or close is called.
  WaitResult wait(const Ticket& ticket, core::TimePoint deadline);

  // io thread: the querier's id for this waiter's resolve.
  void bind(const Ticket& ticket, core::ResolveId id);
  // io thread: hands a result to the waiter bound to id and wakes it. False when none is.
  bool complete(core::ResolveId id, std::optional<ServiceInfo> info);
  // io thread: whether the waiter has its result.
  bool answered(const Ticket& ticket) const;
  // io thread: forgets a waiter that gave up; returns its id (0 when it was never bound).
  core::ResolveId forget(const Ticket& ticket);

  // Idempotent: wakes every waiter with nothing; later ones get nothing at once.
  void close();
  bool closed() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::map<core::ResolveId, Ticket> bound_;
};

}  // namespace discovery::engine
