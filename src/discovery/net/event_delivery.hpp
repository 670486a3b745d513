#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "discovery/core/querier.hpp"
#include "discovery/engine.hpp"

namespace discovery::net {

// The delivery thread: takes one browse event at a time from a hand-over slot and calls the
// listener browsing its type. The slot holds a single event; the producer hands the next one only
// when ready() says the previous one has been handled, so pending events stay in the querier,
// where a newer event for the same instance merges into the pending one.
//
// Threads: hand() from one producer thread (the io thread); close() from any thread, several at
// once, and from inside a handler. Its own mutex guards everything below; no other lock is taken
// while it is held, and no listener runs under it.
class EventDelivery {
 public:
  // Handlers get `engine` to resolve with. `handled` runs on the delivery thread after each
  // handler (and after an event nobody listens to), outside the lock, until close: it asks the
  // producer for the next event.
  EventDelivery(Engine& engine, std::function<void()> handled);
  ~EventDelivery();  // joins the thread; close() first
  EventDelivery(const EventDelivery&) = delete;
  EventDelivery& operator=(const EventDelivery&) = delete;

  void start();

  // Registers the listener of a service type (compared as DNS names; the last one registered for
  // a type wins). False once closing: the listener will never be called.
  bool add_listener(std::string type, ServiceListener& listener);

  // True when the slot is empty and no handler runs, so hand() may give the next event.
  bool ready() const;
  // Gives the next event; only after ready() returned true. Dropped once closing.
  void hand(core::BrowseEvent event);

  // For a resolve made by the handler of an instance's removal, on the delivery thread: what that
  // resolve returns (the instance's last known record, which may be nothing). Nothing otherwise,
  // or once closing.
  std::optional<std::optional<ServiceInfo>> removal_record(std::string_view type,
                                                           std::string_view name) const;

  // Idempotent. No handler starts after it has begun; it returns once the running handler has
  // ended and the thread is done with the object, except when called from inside a handler,
  // which it cannot wait for: then that handler is the last one.
  void close();
  bool closing() const;

 private:
  void run();

  Engine& engine_;
  std::function<void()> handled_;
  std::thread thread_;
  std::atomic<std::thread::id> thread_id_{};

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool closing_ = false;
  bool finished_ = true;                      // the thread is not running (or never started)
  bool busy_ = false;                         // an event is handed over or being handled
  std::optional<core::BrowseEvent> handed_;   // handed over, not yet taken
  std::optional<core::BrowseEvent> current_;  // being handled
  std::vector<std::pair<std::string, ServiceListener*>> listeners_;
};

}  // namespace discovery::net
