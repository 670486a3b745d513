// MdnsEngine: the io thread (sockets, timers, interfaces, the querier core) and the delivery
// thread (listener calls), and the resolve hand-off between callers and the io thread.

#include "discovery/engine.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "discovery/core/querier.hpp"
#include "discovery/net/interface_set.hpp"
#include "discovery/net/interface_watch.hpp"
#include "discovery/net/mdns_socket.hpp"
#include "discovery/wire/name.hpp"

namespace discovery {
namespace {

using core::Clock;
using core::Family;

// Largest datagram the protocol allows (RFC 6762 §17); anything longer is reported truncated.
constexpr std::size_t kReceiveBufferSize = 9000;
// Datagrams handled in one go before timers and sends get a turn, so a flood cannot starve them.
constexpr int kMaxDrainBatch = 4096;
// A resolve whose result never came back gives up this long after its time-out.
constexpr std::chrono::milliseconds kResolveGrace{1000};
// The OS reports a change as several messages (link, then each address): list once they settle.
constexpr std::chrono::milliseconds kChangeSettle{100};
// Without change notifications, interfaces are listed at least this often.
constexpr std::chrono::milliseconds kRescanWithoutNotifications{5000};

}  // namespace

// Once started, the querier, sockets and timers belong to the io thread, and other threads reach
// them by posting to io. Datagrams, time-outs and caller requests go into the querier, and
// after_work() then moves what it produced to the sockets, the waiting resolve() callers and the
// delivery thread. The mutex covers what those callers and the delivery thread share with the io
// thread.
struct MdnsEngine::Impl {
  // One resolve() caller waiting for the io thread.
  struct ResolveWait {
    // Set under the mutex together with info. A finished wait may hold no info, and resolve() then
    // returns nothing without waiting for its deadline.
    bool done = false;
    std::optional<ServiceInfo> info;
    // Stays 0 until the io thread has started the resolve.
    core::ResolveId id = 0;
  };

  explicit Impl(const EngineOptions& opts)
      : options(opts),
        work(asio::make_work_guard(io)),
        v4(io, Family::v4),
        v6(io, Family::v6),
        wake_timer(io),
        rescan_timer(io),
        change_timer(io) {}

  EngineOptions options;
  MdnsEngine* owner = nullptr;

  // ---- io thread only (after start) ----
  asio::io_context io;
  // Keeps io.run() from returning while no handler is pending; close() resets it. The sockets and
  // timers are declared after io, so they are destroyed before it.
  asio::executor_work_guard<asio::io_context::executor_type> work;
  net::MdnsSocket v4;
  net::MdnsSocket v6;
  // One buffer serves both sockets because only the io thread receives. Each receive overwrites
  // it, so a datagram's bytes hold only until the next one.
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kReceiveBufferSize);
  asio::steady_timer wake_timer;
  // The time wake_timer is set for, empty when no wait is wanted. arm_timer() compares against it
  // to leave an unchanged timer alone.
  std::optional<core::TimePoint> armed;
  asio::steady_timer rescan_timer;
  asio::steady_timer change_timer;
  bool change_pending = false;
  std::unique_ptr<net::InterfaceWatch> watch;
  std::unique_ptr<core::Querier> querier;
  std::unique_ptr<net::InterfaceSet> interfaces;
  // Interfaces and families where a send failed since the last rescan: asked again after it.
  std::set<std::pair<std::uint32_t, Family>> failed_sends;
  // Each wait is shared with its caller, so a late result still has somewhere valid to go after
  // the caller has given up.
  std::map<core::ResolveId, std::shared_ptr<ResolveWait>> resolving;

  // ---- shared, under mutex ----
  std::mutex mutex;
  // Shared by the delivery thread and every resolve() caller, each with its own condition, hence
  // notify_all() throughout.
  std::condition_variable cv;
  bool closing = false;
  bool delivering = false;                   // an event is handed over or being handled
  std::optional<core::BrowseEvent> handed;   // handed over, not yet taken
  std::optional<core::BrowseEvent> current;  // being handled by the listener
  // The listeners are not owned and must stay alive as long as their handlers can be called.
  std::vector<std::pair<std::string, ServiceListener*>> listeners;

  std::thread io_thread;
  std::thread delivery_thread;
  std::thread::id io_id;        // under mutex
  std::thread::id delivery_id;  // under mutex
  std::once_flag close_once;

  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> truncated{0};
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> send_failures{0};
  // A copy of the querier's drop counts, so that stats() can run on any thread without touching
  // the querier.
  std::atomic<std::uint64_t> core_dropped{0};
  std::atomic<std::uint64_t> resolves_immediate{0};
  std::atomic<std::uint64_t> resolves_waited{0};
  std::atomic<std::uint32_t> active_interfaces{0};
  // Written in start() before the threads exist and not changed later, so it is read without a
  // lock.
  bool one_shot = false;

  void start();
  void run_io();
  void run_delivery();
  void receive_loop(net::MdnsSocket& socket);
  void on_readable(net::MdnsSocket& socket);
  void rescan();
  void on_interfaces_changed();
  void after_work();
  void flush_transmits();
  void flush_resolves();
  void hand_event();
  void arm_timer();
  std::optional<ServiceInfo> resolve(std::string_view type, std::string_view name);
  void close();
};

void MdnsEngine::Impl::start() {
  // Bind port 5353 for each family; if it cannot be bound at all, fall back to an ephemeral port
  // and one-shot queries.
  std::string reasons;
  auto note = [&](const char* what, const std::error_code& ec) {
    if (!reasons.empty()) reasons += "; ";
    reasons += what;
    reasons += ": ";
    reasons += ec.message();
  };
  const std::error_code e4 = v4.open(options.port);
  const std::error_code e6 = v6.open(options.port);
  const bool in_use = e4 == std::errc::address_in_use || e6 == std::errc::address_in_use;
  // One family in use moves both: if IPv4 binds 5353 but IPv6 finds it taken, both are closed and
  // reopened on ephemeral ports, so one_shot holds for the whole engine. With a requested port of
  // 0 there is nothing to fall back to.
  if (in_use && options.port != 0) {
    one_shot = true;
    v4.close();
    v6.close();
    if (auto e = v4.open(0)) note("IPv4 socket", e);
    if (auto e = v6.open(0)) note("IPv6 socket", e);
  } else {
    if (e4) note("IPv4 socket", e4);
    if (e6) note("IPv6 socket", e6);
  }
  // One open family is enough to run. Throwing here, before the threads start, leaves close() with
  // nothing to join.
  if (!v4.is_open() && !v6.is_open()) {
    throw StartError("cannot open any mDNS socket (" + reasons + ")");
  }

  core::QuerierConfig config;
  config.one_shot = one_shot;
  config.resolve_timeout = options.resolve_timeout;
  config.seed = options.seed != 0 ? options.seed : std::random_device{}();
  querier = std::make_unique<core::Querier>(config);
  interfaces = std::make_unique<net::InterfaceSet>(options.interface_names, one_shot);

  watch = std::make_unique<net::InterfaceWatch>(io, [this] { on_interfaces_changed(); });
  io_thread = std::thread([this] { run_io(); });
  delivery_thread = std::thread([this] { run_delivery(); });
  // The first scan is posted, not called, because the io thread already runs and owns the sockets
  // and the querier from here on.
  asio::post(io, [this] {
    rescan();
    if (v4.is_open()) receive_loop(v4);
    if (v6.is_open()) receive_loop(v6);
  });
}

void MdnsEngine::Impl::run_io() {
  {
    std::lock_guard lock(mutex);
    io_id = std::this_thread::get_id();
  }
  // An exception from a handler leaves io.run(), which asio allows to be called again without a
  // restart. A normal return means that io was stopped or ran out of work.
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception&) {
      // A handler failed (out of memory); the loop goes on.
    }
  }
}

void MdnsEngine::Impl::receive_loop(net::MdnsSocket& socket) {
  // Each wait reports readiness once, so the handler asks again after draining. An aborted wait or
  // a closed socket ends the chain, which is how close() stops it.
  socket.async_wait_readable([this, &socket](const asio::error_code& ec) {
    if (ec == asio::error::operation_aborted || !socket.is_open()) return;
    if (!ec) on_readable(socket);
    receive_loop(socket);
  });
}

void MdnsEngine::Impl::on_readable(net::MdnsSocket& socket) {
  for (int i = 0; i < kMaxDrainBatch; ++i) {
    net::Received r;
    const std::error_code ec = socket.receive(buffer, &r);
    if (ec) break;  // would_block, or a transient error: wait for the next datagram
    // Counted before the size check, so a truncated datagram appears both as received and as
    // dropped.
    received.fetch_add(1, std::memory_order_relaxed);
    if (r.truncated || r.size > buffer.size()) {
      truncated.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    core::Datagram d;
    d.interface = r.interface;
    d.source = r.source;
    d.source_port = r.source_port;
    d.destination = r.destination;
    d.bytes = std::span<const std::uint8_t>(buffer.data(), r.size);
    querier->handle_datagram(d, Clock::now());
  }
  // Runs once per batch rather than per datagram, so the answers to a burst are flushed together.
  after_work();
}

void MdnsEngine::Impl::rescan() {
  const auto now = Clock::now();
  if (interfaces->refresh(v4.is_open() ? &v4 : nullptr, v6.is_open() ? &v6 : nullptr)) {
    querier->set_interfaces(interfaces->usable(), now);
    active_interfaces.store(static_cast<std::uint32_t>(interfaces->usable().size()));
  }
  for (const auto& [index, family] : failed_sends) {
    querier->ask_again(index, family, now);
  }
  // Cleared before after_work(), whose sends may fail again: those new entries must survive until
  // the next rescan.
  failed_sends.clear();
  after_work();
  // Setting the expiry cancels a wait still pending, so a rescan caused by a change restarts the
  // period instead of adding a second chain of rescans. Without notifications, an interval of 60 s
  // becomes 5 s, while one of 2 s stays 2 s.
  rescan_timer.expires_after(watch->active()
                                 ? options.rescan_interval
                                 : std::min(options.rescan_interval, kRescanWithoutNotifications));
  rescan_timer.async_wait([this](const asio::error_code& ec) {
    if (!ec) rescan();
  });
}

void MdnsEngine::Impl::on_interfaces_changed() {
  // The delay runs from the first message and later ones do not extend it, so a steady stream of
  // changes still gets a rescan every 100 ms or so.
  if (change_pending) return;
  change_pending = true;
  change_timer.expires_after(kChangeSettle);
  change_timer.async_wait([this](const asio::error_code& ec) {
    change_pending = false;
    if (!ec) rescan();
  });
}

// Has to follow whatever feeds the querier, or its output would sit there until some other event.
// The timer comes last, so that it is set from the state the earlier steps leave behind.
void MdnsEngine::Impl::after_work() {
  flush_transmits();
  flush_resolves();
  hand_event();
  const auto s = querier->stats();
  core_dropped.store(s.dropped_malformed + s.dropped_not_accepted, std::memory_order_relaxed);
  arm_timer();
}

void MdnsEngine::Impl::flush_transmits() {
  while (auto t = querier->poll_transmit()) {
    const core::Interface* itf = interfaces->find(t->interface);
    net::MdnsSocket& socket = t->family == Family::v4 ? v4 : v6;
    // A transmit for an interface that has gone, or for a closed family, is discarded and counted
    // neither as sent nor as failed.
    if (itf == nullptr || !socket.is_open()) continue;
    if (socket.send(*t, *itf)) {
      send_failures.fetch_add(1, std::memory_order_relaxed);
      // A set, so ten failed sends on one interface and family lead to a single ask_again() at the
      // next rescan.
      failed_sends.emplace(t->interface, t->family);
    } else {
      sent.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

void MdnsEngine::Impl::flush_resolves() {
  bool any = false;
  while (auto r = querier->poll_resolve()) {
    auto it = resolving.find(r->id);
    // The caller timed out and its entry was erased, so the result has no taker.
    if (it == resolving.end()) continue;
    {
      std::lock_guard lock(mutex);
      it->second->done = true;
      it->second->info = std::move(r->info);
    }
    resolving.erase(it);
    any = true;
  }
  if (any) cv.notify_all();
}

void MdnsEngine::Impl::hand_event() {
  std::unique_lock lock(mutex);
  // While an event is being delivered the next ones stay in the querier. The delivery thread posts
  // this method again after each handler, which keeps them moving.
  if (closing || delivering) return;
  auto event = querier->poll_event();
  if (!event) return;
  handed = std::move(event);
  delivering = true;
  lock.unlock();
  cv.notify_all();
}

void MdnsEngine::Impl::arm_timer() {
  const auto next = querier->next_wakeup();
  // Setting the timer again would cancel and restart an identical wait after every batch of work.
  if (next == armed) return;
  armed = next;
  if (!next) {
    wake_timer.cancel();
    return;
  }
  wake_timer.expires_at(*next);
  wake_timer.async_wait([this](const asio::error_code& ec) {
    // The wait was replaced or cancelled, and armed already describes the new state, so it must
    // not be reset here.
    if (ec == asio::error::operation_aborted) return;
    armed.reset();
    querier->handle_timeout(Clock::now());
    after_work();
  });
}

void MdnsEngine::Impl::run_delivery() {
  {
    std::lock_guard lock(mutex);
    delivery_id = std::this_thread::get_id();
  }
  for (;;) {
    ServiceListener* listener = nullptr;
    std::string type;
    std::string name;
    core::EventKind kind{};
    {
      std::unique_lock lock(mutex);
      cv.wait(lock, [&] { return closing || handed.has_value(); });
      if (closing) return;
      // current stays set while the handler runs, because resolve() reads it to answer for an
      // instance being removed.
      current = std::move(handed);
      handed.reset();
      // The loop does not stop at the first match, so the listener registered last for a type gets
      // the event.
      for (const auto& [t, l] : listeners) {
        if (wire::ascii_iequals(t, current->type)) listener = l;
      }
      // Copied out because the handler runs without the mutex, which it needs free to call
      // resolve(), browse() or close().
      type = current->type;
      name = current->name;
      kind = current->kind;
    }
    if (listener != nullptr) {
      try {
        switch (kind) {
          case core::EventKind::added:
            listener->add_service(*owner, type, name);
            break;
          case core::EventKind::updated:
            listener->update_service(*owner, type, name);
            break;
          case core::EventKind::removed:
            listener->remove_service(*owner, type, name);
            break;
        }
      } catch (const std::exception&) {
        // A failing handler does not stop delivery of later events.
      }
    }
    {
      std::lock_guard lock(mutex);
      current.reset();
      delivering = false;
      if (closing) return;
    }
    asio::post(io, [this] { hand_event(); });
  }
}

std::optional<ServiceInfo> MdnsEngine::Impl::resolve(std::string_view type, std::string_view name) {
  auto wait = std::make_shared<ResolveWait>();
  {
    std::lock_guard lock(mutex);
    if (closing) return std::nullopt;
    const auto self = std::this_thread::get_id();
    // During a removal the instance resolves to its last known record.
    if (current && current->kind == core::EventKind::removed &&
        wire::ascii_iequals(current->name, name) && wire::ascii_iequals(current->type, type) &&
        self == delivery_id) {
      return current->last_known;
    }
    if (self == io_id) return std::nullopt;  // waiting on the io thread would never end
  }

  asio::post(io, [this, wait, type = std::string(type), name = std::string(name)] {
    const core::ResolveId id = querier->start_resolve(type, name, Clock::now());
    {
      std::lock_guard lock(mutex);
      wait->id = id;
    }
    // The entry must exist before flush_resolves(), which throws away results with unknown ids.
    // Flushing at once also shows whether the querier could answer without waiting.
    resolving.emplace(id, wait);
    flush_resolves();
    bool immediate = false;
    {
      std::lock_guard lock(mutex);
      immediate = wait->done;
    }
    (immediate ? resolves_immediate : resolves_waited).fetch_add(1, std::memory_order_relaxed);
    after_work();
  });

  std::unique_lock lock(mutex);
  // The querier should end the resolve first, and the grace only covers a result that never
  // arrives: a time-out of 3 s lets the caller wait up to 4 s.
  const auto deadline = Clock::now() + options.resolve_timeout + kResolveGrace;
  const bool finished =
      cv.wait_until(lock, deadline, [&] { return closing || wait->done; }) && wait->done;
  if (finished) return std::move(wait->info);
  if (!closing) {
    lock.unlock();
    // Runs after the handler that started the resolve, since the single io thread takes posted
    // work in order, so the id is known by then.
    asio::post(io, [this, wait] {
      if (wait->id != 0) querier->cancel_resolve(wait->id);
      resolving.erase(wait->id);
    });
  }
  return std::nullopt;
}

void MdnsEngine::Impl::close() {
  std::call_once(close_once, [this] {
    {
      std::lock_guard lock(mutex);
      closing = true;
    }
    cv.notify_all();
    std::thread::id self = std::this_thread::get_id();
    // Waits for a running handler. A handler that closes the engine itself cannot wait for
    // itself: its thread ends when the handler returns, and the destructor joins it.
    if (delivery_thread.joinable() && delivery_thread.get_id() != self) delivery_thread.join();
    // Posted so that the sockets and timers are closed on the thread that uses them.
    asio::post(io, [this] {
      wake_timer.cancel();
      rescan_timer.cancel();
      change_timer.cancel();
      if (watch) watch->stop();
      v4.close();
      v6.close();
      work.reset();
      io.stop();
    });
    if (io_thread.joinable()) {
      if (io_thread.get_id() == self) {
        io_thread.detach();
      } else {
        io_thread.join();
      }
    } else {
      // No io thread was started, as when start() threw, so the posted handler will not run and
      // the sockets are closed here.
      v4.close();
      v6.close();
    }
  });
}

// The owner is set before start() launches the delivery thread, which passes it to handlers.
MdnsEngine::MdnsEngine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->owner = this; }

MdnsEngine::~MdnsEngine() {
  close();
  std::thread& delivery = impl_->delivery_thread;
  if (delivery.joinable()) {
    // Closed from inside a handler: that handler has returned or is about to.
    if (delivery.get_id() == std::this_thread::get_id()) {
      delivery.detach();  // destroyed from inside a handler: not supported, see engine.hpp
    } else {
      delivery.join();
    }
  }
}

std::unique_ptr<MdnsEngine> MdnsEngine::create(const EngineOptions& options) {
  std::unique_ptr<MdnsEngine> engine(new MdnsEngine(std::make_unique<Impl>(options)));
  engine->impl_->start();
  return engine;
}

void MdnsEngine::browse(const std::string& type, ServiceListener& listener) {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->closing) return;
    // Registered before the querier starts browsing, so that the first event already finds its
    // listener.
    impl_->listeners.emplace_back(type, &listener);
  }
  asio::post(impl_->io, [impl = impl_.get(), type] {
    impl->querier->browse(type, Clock::now());
    impl->after_work();
  });
}

std::optional<ServiceInfo> MdnsEngine::resolve(std::string_view type, std::string_view name) {
  return impl_->resolve(type, name);
}

void MdnsEngine::close() { impl_->close(); }

MdnsEngine::Stats MdnsEngine::stats() const {
  Stats s;
  s.packets_received = impl_->received.load();
  // Adds datagrams too long for the buffer to those the querier refused. The counters are read one
  // by one, so they may not all belong to the same instant.
  s.packets_dropped = impl_->truncated.load() + impl_->core_dropped.load();
  s.packets_sent = impl_->sent.load();
  s.send_failures = impl_->send_failures.load();
  s.one_shot_mode = impl_->one_shot;
  s.resolves_immediate = impl_->resolves_immediate.load();
  s.resolves_waited = impl_->resolves_waited.load();
  s.interfaces = impl_->active_interfaces.load();
  return s;
}

}  // namespace discovery
