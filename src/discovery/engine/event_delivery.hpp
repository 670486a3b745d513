#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "discovery/core/events.hpp"
#include "discovery/engine.hpp"

namespace discovery::engine {

// The delivery thread: takes the browse events handed over to it and calls the listener browsing
// each event's type, one event at a time. The producer hands over a batch (at most what one
// hand-over allows) only when ready() says the previous batch has been handled, so other pending
// events stay in the querier, where a newer event for the same instance merges into the pending
// one. One hand-over per batch, not per event, keeps a backlog from waiting on the producer's
// thread between events; and while a handler runs, the delivery knows whether more events for the
// same listener follow it in the batch without waiting (more_waiting), and answers a resolve of
// the instance from the event's record (answer).
//
// Threads: hand() from one producer thread (the io thread); close() from any thread, several at
// once, and from inside a handler. Its own mutex guards everything below; no other lock is taken
// while it is held, and no listener runs under it.
class EventDelivery {
 public:
  // Handlers get `engine` to resolve with. `handled` runs on the delivery thread after each batch
  // has been handled (events nobody listens to included), outside the lock, until close: it asks
  // the producer for the next events.
  EventDelivery(Engine& engine, std::function<void()> handled);
  ~EventDelivery();  // joins the thread; close() first
  EventDelivery(const EventDelivery&) = delete;
  EventDelivery& operator=(const EventDelivery&) = delete;

  void start();

  // Registers the listener of a service type (compared as DNS names; the last one registered for
  // a type wins). False once closing: the listener will never be called.
  bool add_listener(std::string type, ServiceListener& listener);

  // True when no batch is handed over or being handled, so hand() may give the next one.
  bool ready() const;
  // Gives the next events, delivered in this order; only after ready() returned true. Dropped once
  // closing.
  void hand(std::vector<core::BrowseEvent> events);
  void hand(core::BrowseEvent event);

  // For a handler, on the delivery thread: whether the next event of the batch for the same
  // listener follows at once, without waiting for the network: a removal, an add or update that
  // carries its record or answers nothing (its attempt gave up), or one of an instance the
  // listener does not want (it will not resolve it). False when that next event may wait (an add
  // or update of a wanted instance without either: its resolve asks the network), when there is
  // none, on any other thread, or once closing.
  bool more_waiting() const;

  // For a resolve made by a handler, on the delivery thread: when it is of the instance whose event
  // is being handled, what its event answers it with (see core::BrowseEvent::record): the record,
  // or nothing at once for a removal of an instance that never was complete or an add or update
  // whose attempt gave up. Unset when the event leaves it to the querier (an add or update without
  // either), for another instance, on any other thread, or once closing.
  std::optional<std::optional<ServiceInfo>> answer(std::string_view type,
                                                   std::string_view name) const;
  // Resolves answered that way so far.
  std::uint64_t answered() const { return answered_.load(std::memory_order_relaxed); }

  // Idempotent. No handler starts after it has begun; it returns once the running handler has
  // ended and the thread is done with the object, except when called from inside a handler,
  // which it cannot wait for: then that handler is the last one.
  void close();
  bool closing() const;

 private:
  void run();
  // Under the lock: the listener of a type, or none.
  ServiceListener* listener_of(const std::string& type) const;

  Engine& engine_;
  std::function<void()> handled_;
  std::thread thread_;
  std::atomic<std::thread::id> thread_id_{};

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool closing_ = false;
  bool finished_ = true;                      // the thread is not running (or never started)
  bool busy_ = false;                         // a batch is handed over or being handled
  std::vector<core::BrowseEvent> handed_;     // handed over, not yet taken
  std::optional<core::BrowseEvent> current_;  // being handled
  bool more_ = false;                         // current_'s listener has one that follows at once
  mutable std::atomic<std::uint64_t> answered_{0};
  std::vector<std::pair<std::string, ServiceListener*>> listeners_;
};

}  // namespace discovery::engine
