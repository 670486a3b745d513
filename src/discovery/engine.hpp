#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/service_info.hpp"

namespace discovery {

// The resolver side of a discovery engine. Abstract so that callers can be tested against a fake.
class Engine {
 public:
  virtual ~Engine() = default;

  // Blocks until the instance's record is complete (SRV, TXT and at least one address of its
  // target) or the resolver has given up; then returns nothing. A record already complete in the
  // cache is answered at once. Never called on the io thread.
  virtual std::optional<ServiceInfo> resolve(std::string_view type, std::string_view name) = 0;

  // The instance's complete record as the engine holds it now, while the instance is present;
  // nothing otherwise. Never asks the network nor waits for it (beyond a hand-over to the
  // engine's own thread), so that a handler can look at other instances without holding up the
  // events behind it. By default, resolve.
  virtual std::optional<ServiceInfo> look_up(std::string_view type, std::string_view name) {
    return resolve(type, name);
  }

  // Asked by a browse handler: true when the next event for the same listener is already handed
  // over and will be delivered right after this handler returns, without waiting for the network
  // (unless the engine closes first): a removal, an add or update that carries its complete
  // record, or one of an instance the listener does not want. A listener may then leave what only
  // the latest state needs, such as a redraw, to a later event. False when that next event may
  // wait in resolve (an add or update of a wanted instance still incomplete), when there is none,
  // and outside a handler.
  virtual bool more_events_waiting() const { return false; }
};

// Receives browse events, on the engine's delivery thread, one at a time: each handler runs to its
// end before the next starts. Handlers may call Engine::resolve and Engine::more_events_waiting.
// A resolve of the instance whose event is being handled is answered from that event, at once,
// when the event has an answer: an add or update of an instance that was complete when the event
// was made answers with that record (a newer change to it comes as a later event); a removal
// answers with the record last handed out for the instance, or else the last complete one the
// engine held (whoever resolved it, whatever its name), or nothing when it never was complete. A
// removal never waits for the network; an add or update of an instance still incomplete asks it.
class ServiceListener {
 public:
  virtual ~ServiceListener() = default;
  virtual void add_service(Engine& engine, const std::string& type, const std::string& name) = 0;
  virtual void update_service(Engine& engine, const std::string& type, const std::string& name) = 0;
  virtual void remove_service(Engine& engine, const std::string& type, const std::string& name) = 0;
  // Which instances (by full name, as the events give it) this listener will resolve when they are
  // added or updated; by default every one. The engine resolves those from their first sighting,
  // so that the listener's resolve is quick, keeps their records, and counts one as resolved once
  // it has handed out its complete record; it asks nothing about any other until the listener
  // resolves it. Events come for every instance all the same. Called on the engine's threads, the
  // io thread included, at any time until close() returns: it must depend on the name only.
  virtual bool wants(std::string_view name) const {
    static_cast<void>(name);
    return true;
  }
};

// Thrown by MdnsEngine::create when no socket at all can be opened. what() is a readable reason.
class StartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Settings for tests and benchmarks; the program uses the defaults.
struct EngineOptions {
  std::uint16_t port = 5353;  // mDNS port (tests may use another one)
  // Only interfaces whose name is listed are used; empty means every usable interface.
  std::vector<std::string> interface_names;
  std::chrono::milliseconds resolve_timeout{3000};
  // How often the interfaces are enumerated again, besides when the OS reports a change (where
  // it cannot, at least every 5 s).
  std::chrono::milliseconds rescan_interval{30000};
  // How often each group membership is joined again (left and joined at once, which makes the OS
  // send a fresh membership report): a switch that snoops IGMP/MLD stops forwarding the group to
  // a port some minutes after its last report, and with no querier on the link nothing else asks
  // the host to report. Zero: never.
  std::chrono::milliseconds membership_renewal{60000};
  // Seeds the protocol's randomness (query delays, jitter); 0 picks a random seed.
  std::uint64_t seed = 0;
  // For tests of the io thread's resilience: called at the start of each piece of io-thread work
  // ("receive", "timer", "rescan"); it may throw, as an allocation could.
  std::function<void(std::string_view where)> io_work_hook;
};

// Our own Multicast DNS / DNS-SD querier: sockets, timers and the protocol core on an io thread,
// listener calls on a delivery thread. No system daemon is needed.
class MdnsEngine : public Engine {
 public:
  // Default settings: all usable interfaces, IPv4 and IPv6. Throws StartError when nothing can be
  // opened. No usable interface at start is not an error: interfaces may appear later.
  static std::unique_ptr<MdnsEngine> create(const EngineOptions& options = {});

  ~MdnsEngine() override;
  MdnsEngine(const MdnsEngine&) = delete;
  MdnsEngine& operator=(const MdnsEngine&) = delete;

  // Starts browsing a service type ("_http._tcp.local."); events go to the listener, which must
  // outlive the engine's close().
  void browse(const std::string& type, ServiceListener& listener);

  std::optional<ServiceInfo> resolve(std::string_view type, std::string_view name) override;
  std::optional<ServiceInfo> look_up(std::string_view type, std::string_view name) override;
  bool more_events_waiting() const override;

  // Idempotent, and safe from several threads at once: wakes a pending resolve with nothing,
  // waits for a running handler, stops the threads and closes the sockets. No handler runs after
  // it returns. Called from inside a handler, it cannot wait for that handler; then no other
  // handler follows it. The engine must not be destroyed from inside a handler.
  void close();

  // Counters for tests and benchmarks.
  struct Stats {
    std::uint64_t packets_received = 0;
    std::uint64_t packets_dropped = 0;  // malformed or not accepted
    std::uint64_t packets_sent = 0;
    std::uint64_t send_failures = 0;       // asked again on that interface after the next rescan
    std::uint64_t join_failures = 0;       // group joins that failed; each rescan joins again
    bool one_shot_v4 = false;              // port 5353 could not be had for IPv4: polls there
    bool one_shot_v6 = false;              // ... nor for IPv6
    std::uint64_t resolves_immediate = 0;  // answered from the cache, no packet needed
    std::uint64_t resolves_waited = 0;     // needed their own round trip (or timed out)
    std::uint32_t interfaces = 0;          // interfaces in use
    std::uint64_t receive_errors = 0;      // errors reading a socket (then it is read again)
    std::uint64_t work_failures = 0;       // io-thread work that threw (then waits re-armed)
  };
  Stats stats() const;

 private:
  struct Impl;
  explicit MdnsEngine(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace discovery
