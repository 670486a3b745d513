#include "discovery/engine/core_driver.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <random>
#include <span>

#include <asio/post.hpp>

namespace discovery::engine {
namespace {

using core::Clock;
using core::Family;

// Largest datagram the protocol allows (RFC 6762 §17); anything longer is reported truncated.
constexpr std::size_t kReceiveBufferSize = 9000;
// Datagrams handled in one go before timers and sends get a turn, so a flood cannot starve them.
constexpr int kMaxDrainBatch = 4096;
// The OS reports a change as several messages (link, then each address): list once they settle.
constexpr std::chrono::milliseconds kChangeSettle{100};
// Work that failed (out of memory) is tried again this much later.
constexpr std::chrono::milliseconds kRetryAfterFailure{100};
// Events handed to the delivery thread at once: a backlog costs one hop to this thread per this
// many events, not one per event, while newer changes to instances still pending merge in the
// querier.
constexpr std::size_t kMaxEventsPerHandOver = 1024;
// The clocks are compared at least this often, so a wake from sleep is seen within it.
constexpr std::chrono::milliseconds kSleepCheck{2000};
// Without change notifications, interfaces are listed at least this often.
constexpr std::chrono::milliseconds kRescanWithoutNotifications{5000};

}  // namespace

CoreDriver::CoreDriver(const EngineOptions& options, EventDelivery& delivery,
                       ResolveWaiters& waiters)
    : options_(options),
      delivery_(delivery),
      waiters_(waiters),
      work_(asio::make_work_guard(io_)),
      v4_(io_, Family::v4),
      v6_(io_, Family::v6),
      buffer_(kReceiveBufferSize),
      wake_timer_(io_),
      rescan_timer_(io_),
      change_timer_(io_),
      sleep_timer_(io_),
      renewal_timer_(io_) {}

CoreDriver::~CoreDriver() { stop(); }

void CoreDriver::open() {
  std::string reasons;
  auto note = [&](const char* what, const std::error_code& ec) {
    if (!reasons.empty()) reasons += "; ";
    reasons += what;
    reasons += ": ";
    reasons += ec.message();
  };
  // Each family on its own: where the port is held, that family falls back to one-shot queries
  // from an ephemeral port, and the other goes on querying continuously from the port.
  const auto open_family = [&](net::MdnsSocket& socket, bool& one_shot, const char* what) {
    std::error_code e = socket.open(options_.port);
    if (net::port_held(e) && options_.port != 0) {
      one_shot = true;
      e = socket.open(0);
    }
    if (e) note(what, e);
  };
  open_family(v4_, one_shot_.v4, "IPv4 socket");
  open_family(v6_, one_shot_.v6, "IPv6 socket");
  if (!v4_.is_open() && !v6_.is_open()) {
    throw StartError("cannot open any mDNS socket (" + reasons + ")");
  }

  core::QuerierConfig config;
  config.one_shot_v4 = one_shot_.v4;
  config.one_shot_v6 = one_shot_.v6;
  config.resolve_timeout = options_.resolve_timeout;
  config.seed = options_.seed != 0 ? options_.seed : std::random_device{}();
  querier_ = std::make_unique<core::Querier>(config);
  interfaces_ = std::make_unique<net::InterfaceSet>(options_.interface_names, one_shot_,
                                                    options_.membership_renewal);
}

void CoreDriver::start() {
  watch_ = std::make_unique<net::InterfaceWatch>(io_, [this] { on_interfaces_changed(); });
  thread_ = std::thread([this] { run(); });
  asio::post(io_, [this] {
    rescan();
    watch_sleep();
    if (v4_.is_open()) receive_loop(v4_);
    if (v6_.is_open()) receive_loop(v6_);
  });
}

void CoreDriver::post_or_retry(const char* where, std::function<void()> work) {
  asio::post(io_, [this, where, work = std::move(work)]() mutable {
    if (guarded(where, work)) return;
    auto retry = std::make_shared<Timer>(io_, kRetryAfterFailure);
    retry->async_wait([this, retry, where, work = std::move(work)](const asio::error_code& ec) {
      if (!ec) post_or_retry(where, work);
    });
  });
}

void CoreDriver::browse(std::string type, core::WantedFn wanted) {
  post_or_retry("browse", [this, type = std::move(type), wanted = std::move(wanted)] {
    querier_->browse(type, Clock::now(), wanted);
    guarded("browse", [this] { after_work(); });  // its own failure is no reason to browse twice
  });
}

void CoreDriver::start_resolve(ResolveWaiters::Ticket ticket, std::string type, std::string name) {
  post_or_retry("resolve",
                [this, ticket = std::move(ticket), type = std::move(type), name = std::move(name)] {
                  waiters_.bind(ticket, querier_->start_resolve(type, name, Clock::now()));
                  flush_resolves();
                  auto& count = waiters_.answered(ticket) ? resolves_immediate_ : resolves_waited_;
                  count.fetch_add(1, std::memory_order_relaxed);
                  guarded("resolve", [this] { after_work(); });
                });
}

void CoreDriver::look_up(ResolveWaiters::Ticket ticket, std::string type, std::string name) {
  post_or_retry("look up",
                [this, ticket = std::move(ticket), type = std::move(type), name = std::move(name)] {
                  waiters_.bind(ticket, querier_->look_up(type, name, Clock::now()));
                  flush_resolves();
                });
}

void CoreDriver::cancel_resolve(ResolveWaiters::Ticket ticket) {
  post_or_retry("cancel", [this, ticket = std::move(ticket)] {
    if (const core::ResolveId id = waiters_.forget(ticket); id != 0) querier_->cancel_resolve(id);
  });
}

void CoreDriver::deliver_next() {
  // All of after_work: taking events counts the records they hand out as resolved, which may
  // change what is due.
  post_or_retry("deliver", [this] { after_work(); });
}

bool CoreDriver::on_io_thread() const { return std::this_thread::get_id() == thread_id_.load(); }

void CoreDriver::stop() {
  std::lock_guard lock(stop_mutex_);
  if (stopped_) return;
  stopped_ = true;
  if (!thread_.joinable()) {
    v4_.close();
    v6_.close();
    return;
  }
  asio::post(io_, [this] {
    wake_timer_.cancel();
    rescan_timer_.cancel();
    change_timer_.cancel();
    sleep_timer_.cancel();
    renewal_timer_.cancel();
    if (watch_) watch_->stop();
    v4_.close();
    v6_.close();
    work_.reset();
    io_.stop();
  });
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

MdnsEngine::Stats CoreDriver::stats() const {
  MdnsEngine::Stats s;
  s.packets_received = received_.load();
  s.packets_dropped = truncated_.load() + core_dropped_.load();
  s.packets_sent = sent_.load();
  s.send_failures = send_failures_.load();
  s.join_failures = join_failures_.load();
  s.receive_errors = receive_errors_.load();
  s.work_failures = work_failures_.load();
  s.one_shot_v4 = one_shot_.v4;
  s.one_shot_v6 = one_shot_.v6;
  s.resolves_immediate = resolves_immediate_.load();
  s.resolves_waited = resolves_waited_.load();
  s.interfaces = active_interfaces_.load();
  return s;
}

void CoreDriver::run() {
  thread_id_.store(std::this_thread::get_id());
  for (;;) {
    try {
      io_.run();
      return;
    } catch (const std::exception&) {
      // A handler failed (out of memory); the loop goes on.
    }
  }
}

template <typename F>
bool CoreDriver::guarded(const char* where, F&& work) {
  try {
    if (options_.io_work_hook) options_.io_work_hook(where);
    work();
    return true;
  } catch (const std::exception&) {
    work_failures_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
}

void CoreDriver::receive_loop(net::MdnsSocket& socket) {
  socket.async_wait_readable([this, &socket](const asio::error_code& ec) {
    if (ec == asio::error::operation_aborted || !socket.is_open()) return;
    if (ec) {
      receive_errors_.fetch_add(1, std::memory_order_relaxed);
    } else {
      guarded("receive", [&] { on_readable(socket); });
      guarded("receive", [&] { after_work(); });  // what the datagrams read so far brought
    }
    receive_loop(socket);
  });
}

void CoreDriver::on_readable(net::MdnsSocket& socket) {
  for (int i = 0; i < kMaxDrainBatch; ++i) {
    net::Received r;
    const std::error_code ec = socket.receive(buffer_, &r);
    if (ec == std::errc::operation_would_block) break;
    if (ec) {  // a transient error: wait for the next datagram
      receive_errors_.fetch_add(1, std::memory_order_relaxed);
      break;
    }
    received_.fetch_add(1, std::memory_order_relaxed);
    if (r.truncated || r.size > buffer_.size()) {
      truncated_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    core::Datagram d;
    d.interface = r.interface;
    d.source = r.source;
    d.source_port = r.source_port;
    d.destination = r.destination;
    d.bytes = std::span<const std::uint8_t>(buffer_.data(), r.size);
    querier_->handle_datagram(d, Clock::now());
  }
}

void CoreDriver::rescan() {
  const bool done = guarded("rescan", [&] {
    const auto now = Clock::now();
    if (interfaces_->refresh(v4_.is_open() ? &v4_ : nullptr, v6_.is_open() ? &v6_ : nullptr)) {
      querier_->set_interfaces(interfaces_->usable(), now);
      active_interfaces_.store(static_cast<std::uint32_t>(interfaces_->in_use()));
    }
    join_failures_.store(interfaces_->join_failures(), std::memory_order_relaxed);
    for (const auto& [index, family] : failed_sends_) {
      querier_->ask_again(index, family, now);
    }
    failed_sends_.clear();
    after_work();
  });
  arm_renewal();
  const auto interval = watch_->active()
                            ? options_.rescan_interval
                            : std::min(options_.rescan_interval, kRescanWithoutNotifications);
  rescan_timer_.expires_after(done ? interval : kRetryAfterFailure);
  rescan_timer_.async_wait([this](const asio::error_code& ec) {
    if (!ec) rescan();
  });
}

void CoreDriver::arm_renewal() {
  const auto next = interfaces_->next_renewal();
  if (next == renewal_armed_) return;
  if (!next) {
    renewal_armed_.reset();
    renewal_timer_.cancel();
    return;
  }
  wait_for_renewal(*next);
}

void CoreDriver::wait_for_renewal(core::TimePoint t) {
  renewal_armed_ = t;
  renewal_timer_.expires_at(t);
  renewal_timer_.async_wait([this](const asio::error_code& ec) {
    if (ec) return;
    renewal_armed_.reset();
    const bool done = guarded("renew", [this] {
      if (interfaces_->renew(Clock::now())) {
        querier_->set_interfaces(interfaces_->usable(), Clock::now());
        active_interfaces_.store(static_cast<std::uint32_t>(interfaces_->in_use()));
        after_work();
      }
    });
    if (done) {
      arm_renewal();
    } else {  // it failed: what is due is tried again a little later
      wait_for_renewal(Clock::now() + kRetryAfterFailure);
    }
  });
}

void CoreDriver::on_interfaces_changed() {
  if (change_pending_) return;
  change_pending_ = true;
  change_timer_.expires_after(kChangeSettle);
  change_timer_.async_wait([this](const asio::error_code& ec) {
    change_pending_ = false;
    if (!ec) rescan();
  });
}

void CoreDriver::check_sleep() {
  if (!sleep_.slept()) return;
  // Time stood still for the querier while the machine slept: what it holds looks as fresh as
  // when the lid closed. Every link is asked again and what clients want reconfirmed.
  querier_->woke(Clock::now());
  on_interfaces_changed();
}

void CoreDriver::watch_sleep() {
  sleep_timer_.expires_after(kSleepCheck);
  sleep_timer_.async_wait([this](const asio::error_code& ec) {
    if (ec) return;
    guarded("sleep", [this] {
      check_sleep();
      after_work();
    });
    watch_sleep();
  });
}

void CoreDriver::after_work() {
  flush_transmits();
  flush_resolves();
  hand_event();
  const auto s = querier_->stats();
  core_dropped_.store(s.dropped_malformed + s.dropped_not_accepted, std::memory_order_relaxed);
  arm_timer();
}

void CoreDriver::flush_transmits() {
  while (auto t = querier_->poll_transmit()) {
    const core::Interface* itf = interfaces_->find(t->interface);
    net::MdnsSocket& socket = t->family == Family::v4 ? v4_ : v6_;
    if (itf == nullptr || !socket.is_open()) continue;
    if (socket.send(*t, *itf)) {
      send_failures_.fetch_add(1, std::memory_order_relaxed);
      failed_sends_.emplace(t->interface, t->family);
    } else {
      sent_.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

void CoreDriver::flush_resolves() {
  while (auto r = querier_->poll_resolve()) waiters_.complete(r->id, std::move(r->info));
}

void CoreDriver::hand_event() {
  // Only this thread hands events, so the slot stays free between the check and the hand-over.
  if (!delivery_.ready()) return;
  std::vector<core::BrowseEvent> events;
  while (events.size() < kMaxEventsPerHandOver) {
    auto event = querier_->poll_event();
    if (!event) break;
    events.push_back(std::move(*event));
  }
  delivery_.hand(std::move(events));
}

void CoreDriver::arm_timer() {
  const auto next = querier_->next_wakeup();
  if (next == armed_) return;
  armed_ = next;
  if (!next) {
    wake_timer_.cancel();
    return;
  }
  wait_until(*next);
}

void CoreDriver::wait_until(core::TimePoint t) {
  wake_timer_.expires_at(t);
  wake_timer_.async_wait([this](const asio::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;
    armed_.reset();
    const bool done = guarded("timer", [&] { querier_->handle_timeout(Clock::now()); });
    guarded("timer", [&] { after_work(); });
    if (!done || !armed_) {  // it failed: what is due is tried again a little later
      armed_ = Clock::now() + kRetryAfterFailure;
      wait_until(*armed_);
    }
  });
}

}  // namespace discovery::engine
