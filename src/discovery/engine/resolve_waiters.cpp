/*
 * Matches results to blocked callers through a map from resolve id to waiter, whose entries are
 * added by bind and removed by complete or forget. The callers share one condition variable, so a
 * wake-up reaches all of them and each rechecks its own ticket.
 */
#include "discovery/engine/resolve_waiters.hpp"

#include <utility>

namespace discovery::engine {

struct ResolveWaiters::Waiter {
  core::ResolveId id = 0;  // 0 until bound
  bool done = false;
  std::optional<ServiceInfo> info;
};

ResolveWaiters::ResolveWaiters() = default;
ResolveWaiters::~ResolveWaiters() = default;

ResolveWaiters::Ticket ResolveWaiters::enter() {
  std::lock_guard lock(mutex_);
  if (closed_) return nullptr;
  return std::make_shared<Waiter>();
}

ResolveWaiters::WaitResult ResolveWaiters::wait(const Ticket& ticket, core::TimePoint deadline) {
  std::unique_lock lock(mutex_);
  // The condition is checked before sleeping, so a result completed before the caller got here is
  // not missed.
  cv_.wait_until(lock, deadline, [&] { return closed_ || ticket->done; });
  WaitResult result;
  // done is tested before closed_, so a result that arrived before close is still returned.
  if (ticket->done) {
    result.info = std::move(ticket->info);
  } else {
    result.timed_out = !closed_;
  }
  return result;
}

void ResolveWaiters::bind(const Ticket& ticket, core::ResolveId id) {
  std::lock_guard lock(mutex_);
  ticket->id = id;
  bound_.emplace(id, ticket);
}

bool ResolveWaiters::complete(core::ResolveId id, std::optional<ServiceInfo> info) {
  {
    std::lock_guard lock(mutex_);
    const auto it = bound_.find(id);
    if (it == bound_.end()) return false;
    it->second->done = true;
    it->second->info = std::move(info);
    bound_.erase(it);
  }
  cv_.notify_all();
  return true;
}

bool ResolveWaiters::answered(const Ticket& ticket) const {
  std::lock_guard lock(mutex_);
  return ticket->done;
}

core::ResolveId ResolveWaiters::forget(const Ticket& ticket) {
  std::lock_guard lock(mutex_);
  const auto it = bound_.find(ticket->id);
  // An unbound ticket has id 0, and comparing the tickets keeps an entry that belongs to another
  // waiter.
  if (it != bound_.end() && it->second == ticket) bound_.erase(it);
  return ticket->id;
}

void ResolveWaiters::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool ResolveWaiters::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace discovery::engine
