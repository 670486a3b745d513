// MdnsEngine, the contract of discovery/engine.hpp, wires the threads of this folder together: the
// io thread (CoreDriver), the delivery thread (EventDelivery) and the callers blocked in resolve
// (ResolveWaiters).
//
// Each piece has its own lock, and none is held while another is taken: the io thread takes the
// delivery lock and the waiters' lock one after the other, never nested, and nothing waits for the
// io thread while holding a lock except stop(), whose lock the io thread never takes.

#include "discovery/engine.hpp"

#include <chrono>
#include <string>

#include "discovery/engine/core_driver.hpp"
#include "discovery/engine/event_delivery.hpp"
#include "discovery/engine/resolve_waiters.hpp"

namespace discovery {
namespace {

// A resolve whose result never came back gives up this long after its time-out.
constexpr std::chrono::milliseconds kResolveGrace{1000};

}  // namespace

struct MdnsEngine::Impl {
  Impl(const EngineOptions& opts, Engine& owner)
      : options(opts),
        delivery(owner, [this] { driver.deliver_next(); }),
        driver(opts, delivery, waiters) {}

  EngineOptions options;
  engine::ResolveWaiters waiters;
  engine::EventDelivery delivery;
  engine::CoreDriver driver;

  // Hands a resolve or look-up to the io thread (`hand(ticket)`) and waits for its answer. The
  // deadline bounds a resolve's attempt, and a look-up only in case the io thread stalls.
  template <typename Hand>
  std::optional<ServiceInfo> ask(Hand hand) {
    auto ticket = waiters.enter();
    if (!ticket) return std::nullopt;                // closed
    if (driver.on_io_thread()) return std::nullopt;  // waiting there would never end
    hand(ticket);
    auto result =
        waiters.wait(ticket, core::Clock::now() + options.resolve_timeout + kResolveGrace);
    if (result.timed_out) driver.cancel_resolve(std::move(ticket));
    return std::move(result.info);
  }
};

MdnsEngine::MdnsEngine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MdnsEngine::~MdnsEngine() { close(); }

std::unique_ptr<MdnsEngine> MdnsEngine::create(const EngineOptions& options) {
  std::unique_ptr<MdnsEngine> engine(new MdnsEngine(nullptr));
  engine->impl_ = std::make_unique<Impl>(options, *engine);
  Impl& impl = *engine->impl_;
  impl.driver.open();
  impl.delivery.start();
  impl.driver.start();
  return engine;
}

void MdnsEngine::browse(const std::string& type, ServiceListener& listener) {
  if (!impl_->delivery.add_listener(type, listener)) return;
  impl_->driver.browse(type, [&listener](std::string_view name) { return listener.wants(name); });
}

std::optional<ServiceInfo> MdnsEngine::resolve(std::string_view type, std::string_view name) {
  // The instance whose event is being handled resolves from the event when it can: the core
  // counted that record as handed out when the event was taken, so nothing goes back to it.
  if (auto answer = impl_->delivery.answer(type, name)) return std::move(*answer);
  return impl_->ask([&](const auto& ticket) {
    impl_->driver.start_resolve(ticket, std::string(type), std::string(name));
  });
}

std::optional<ServiceInfo> MdnsEngine::look_up(std::string_view type, std::string_view name) {
  return impl_->ask([&](const auto& ticket) {
    impl_->driver.look_up(ticket, std::string(type), std::string(name));
  });
}

bool MdnsEngine::more_events_waiting() const { return impl_->delivery.more_waiting(); }

void MdnsEngine::close() {
  if (!impl_) return;
  impl_->waiters.close();
  impl_->delivery.close();
  impl_->driver.stop();
}

MdnsEngine::Stats MdnsEngine::stats() const {
  Stats s = impl_->driver.stats();
  s.resolves_immediate += impl_->delivery.answered();
  return s;
}

}  // namespace discovery
