#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio/basic_waitable_timer.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "discovery/core/querier.hpp"
#include "discovery/engine.hpp"
#include "discovery/engine/event_delivery.hpp"
#include "discovery/engine/resolve_waiters.hpp"
#include "discovery/engine/sleep_detector.hpp"
#include "discovery/net/interface_set.hpp"
#include "discovery/net/interface_watch.hpp"
#include "discovery/net/mdns_socket.hpp"

namespace discovery::engine {

// The io thread: it owns the sockets, the timers, the interface list and the querier core, and
// nothing else touches them. It feeds the core what arrives (datagrams, time-outs, interface
// changes) and, after each piece of work, sends what the core wants sent, hands resolve results to
// their waiters, gives the delivery slot its next event and arms one timer for the core's next
// wake-up.
//
// The public calls other than open, start and stop post work to the io thread and return.
class CoreDriver {
 public:
  CoreDriver(const EngineOptions& options, EventDelivery& delivery, ResolveWaiters& waiters);
  ~CoreDriver();
  CoreDriver(const CoreDriver&) = delete;
  CoreDriver& operator=(const CoreDriver&) = delete;

  // Binds the sockets, or when the port is taken an ephemeral port with one-shot queries, and
  // makes the core. Throws StartError when no socket opens at all.
  void open();
  // Starts the io thread: interfaces are listed and the sockets read.
  void start();

  // `wanted`: the instances the browse's listener will resolve (core::WantedFn).
  void browse(std::string type, core::WantedFn wanted);
  void start_resolve(ResolveWaiters::Ticket ticket, std::string type, std::string name);
  // The same for the record the core holds now, answered at once (core::Querier::look_up).
  void look_up(ResolveWaiters::Ticket ticket, std::string type, std::string name);
  // For a caller that gave up waiting: the core stops asking for it.
  void cancel_resolve(ResolveWaiters::Ticket ticket);
  // The delivery slot is free: hand it the next events, if any.
  void deliver_next();

  bool on_io_thread() const;

  // Idempotent, also from several threads at once: cancels the timers, closes the sockets and
  // ends the io thread; returns once it has ended (unless called on it).
  void stop();

  MdnsEngine::Stats stats() const;

 private:
  // Every timer of the io thread runs on the core's clock, which stands still while the machine
  // sleeps.
  using Timer = asio::basic_waitable_timer<core::Clock>;

  void run();
  void receive_loop(net::MdnsSocket& socket);
  void on_readable(net::MdnsSocket& socket);
  void rescan();
  void on_interfaces_changed();
  // The timer for the next membership renewal (InterfaceSet::renew).
  void arm_renewal();
  void wait_for_renewal(core::TimePoint t);
  // The machine slept: every link is treated as back, and interfaces are listed again.
  void check_sleep();
  void watch_sleep();
  void after_work();
  void flush_transmits();
  void flush_resolves();
  void hand_event();
  void arm_timer();
  // Runs one piece of io-thread work; what throws (out of memory, say) is counted, and the caller
  // goes on to re-arm its wait, so the io thread never stops listening.
  template <typename F>
  bool guarded(const char* where, F&& work);
  void wait_until(core::TimePoint t);
  // Posts work to the io thread; if it throws, it is tried again a little later.
  void post_or_retry(const char* where, std::function<void()> work);

  EngineOptions options_;
  EventDelivery& delivery_;
  ResolveWaiters& waiters_;

  // ---- io thread only (after start) ----
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  net::MdnsSocket v4_;
  net::MdnsSocket v6_;
  std::vector<std::uint8_t> buffer_;
  Timer wake_timer_;
  std::optional<core::TimePoint> armed_;
  Timer rescan_timer_;
  Timer change_timer_;
  Timer sleep_timer_;
  Timer renewal_timer_;
  std::optional<core::TimePoint> renewal_armed_;
  SleepDetector sleep_;
  bool change_pending_ = false;
  std::unique_ptr<net::InterfaceWatch> watch_;
  std::unique_ptr<core::Querier> querier_;
  std::unique_ptr<net::InterfaceSet> interfaces_;
  // Interfaces and families where a send failed since the last rescan: asked again after it.
  std::set<std::pair<std::uint32_t, core::Family>> failed_sends_;

  net::InterfaceSet::OneShot one_shot_;  // set by open(), before any other thread exists
  std::thread thread_;
  std::atomic<std::thread::id> thread_id_{};
  std::mutex stop_mutex_;  // held while stopping; taken with no other lock held
  bool stopped_ = false;   // under stop_mutex_

  std::atomic<std::uint64_t> received_{0};
  std::atomic<std::uint64_t> truncated_{0};
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<std::uint64_t> send_failures_{0};
  std::atomic<std::uint64_t> join_failures_{0};
  std::atomic<std::uint64_t> receive_errors_{0};
  std::atomic<std::uint64_t> work_failures_{0};
  std::atomic<std::uint64_t> core_dropped_{0};
  std::atomic<std::uint64_t> resolves_immediate_{0};
  std::atomic<std::uint64_t> resolves_waited_{0};
  std::atomic<std::uint32_t> active_interfaces_{0};
};

}  // namespace discovery::engine
