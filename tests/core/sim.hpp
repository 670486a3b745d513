#pragma once
// A simulated network for the querier: a fake clock, scripted deliveries, and a log of what the
// querier sent and reported. Tests read like the behaviour they check.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "discovery/core/querier.hpp"
#include "discovery/wire/message.hpp"

namespace kdtest {

using namespace std::chrono_literals;
using discovery::core::BrowseEvent;
using discovery::core::Duration;
using discovery::core::EventKind;
using discovery::core::Interface;
using discovery::core::IpAddress;
using discovery::core::TimePoint;
namespace wire = discovery::wire;

inline constexpr const char* kType = "_http._tcp.local.";
// A cache budget (QuerierConfig::cache_bytes) that holds about 64 of these tests' small records.
inline constexpr std::size_t kSmallCache = std::size_t{64} * 800;

// ---- records and packets ------------------------------------------------------------------

wire::ResourceRecord ptr(const std::string& instance_label, std::uint32_t ttl = 4500,
                         const std::string& type = kType);
wire::ResourceRecord srv(const std::string& instance_label, const std::string& target,
                         std::uint16_t port = 80, std::uint32_t ttl = 120, bool flush = true);
wire::ResourceRecord txt(const std::string& instance_label, std::vector<std::string> strings,
                         std::uint32_t ttl = 4500, bool flush = true);
wire::ResourceRecord a(const std::string& host, std::array<std::uint8_t, 4> address,
                       std::uint32_t ttl = 120, bool flush = true);
wire::ResourceRecord aaaa(const std::string& host, std::array<std::uint8_t, 16> address,
                          std::uint32_t ttl = 120, bool flush = true);
std::string instance_name(const std::string& label);  // "<label>._http._tcp.local."
// "<prefix><n><suffix>", for numbered instances and hosts.
std::string numbered(const std::string& prefix, int n, const std::string& suffix = "");

// A response: the records as answers (and optional additionals), QR and AA set.
std::vector<std::uint8_t> response(const std::vector<wire::ResourceRecord>& answers,
                                   const std::vector<wire::ResourceRecord>& additionals = {},
                                   std::uint16_t flags = wire::kFlagQr | wire::kFlagAa);
// A whole announcement of one device: PTR + SRV + TXT + A.
std::vector<wire::ResourceRecord> announcement(const std::string& label, const std::string& host,
                                               std::array<std::uint8_t, 4> address,
                                               std::vector<std::string> txt_strings = {"mac=1"});
// What a responder gives a one-shot (legacy unicast) query from our ephemeral port: TTLs of at
// most 10 s. The device's SRV, TXT and address records (host "d.local."), and the PTR too when
// `with_ptr`.
std::vector<wire::ResourceRecord> legacy_records(const std::string& label, bool with_ptr = true);

// A query from another host for (name, type), with optional known answers.
std::vector<std::uint8_t> query(const std::string& name, wire::RrType type,
                                const std::vector<wire::ResourceRecord>& known = {});

wire::Message parse(const std::vector<std::uint8_t>& bytes);

// ---- the simulated network ----------------------------------------------------------------

struct Sent {
  TimePoint at;
  discovery::core::Transmit transmit;
  wire::Message message;
  bool asks(const std::string& name, wire::RrType type) const;
};

struct Seen {
  TimePoint at;
  BrowseEvent event;
};

// Interfaces used by the tests: eth0 (index 1, IPv4 169.254.1.1/16 and IPv6) and eth1 (index 2,
// IPv4 198.51.100.1/24 and IPv6). Nothing leaves the process: these are data only.
Interface eth0();
Interface eth1();
IpAddress peer_v4();  // an address on eth0's link
IpAddress peer_v6();  // a link-local address

// A device on the simulated network, written as data: the questions it answers and with which
// records, where it is, and how long it takes. Sim::add puts it on the network; the sim answers
// every query the querier sends with each device the query reaches.
struct Device {
  struct Question {
    std::string name;
    wire::RrType type;
  };
  // A query asking any of `questions` is answered with `records`, in one response.
  struct Answer {
    std::vector<Question> questions;
    std::vector<wire::ResourceRecord> records;
    TimePoint last_answered{};  // when its last answer reached the querier (epoch: never)
  };

  // Adds an answer; each answer a query asks for goes in its own response, in this order.
  Device& answer(std::vector<Question> questions, std::vector<wire::ResourceRecord> records);
  // Answers any question about one of its records (the owner name and type of each) with all of
  // them.
  static Device answering_all(std::vector<wire::ResourceRecord> records);

  // A very simple responder looks at one question of a query only: the first one, or (with
  // one_question_queries) that of a query with exactly one question, ignoring any other query;
  // it answers with the records of that name and type among its answers', adding nothing.
  enum class Simple : std::uint8_t { no, first_question, one_question_queries };

  std::vector<Answer> answers;
  Simple simple = Simple::no;
  bool on = true;               // whether it answers at all
  Duration delay = 30ms;        // from the query to the answer
  std::uint32_t interface = 1;  // the link it is on: it hears the queries sent there only
  std::optional<discovery::core::Family> family;  // the only family it hears (unset: both)
  IpAddress source = peer_v4();                   // where its answers come from
};

class Sim {
 public:
  explicit Sim(discovery::core::QuerierConfig config = {},
               std::vector<Interface> interfaces = {eth0()});

  TimePoint start() const { return start_; }
  TimePoint now() const { return now_; }
  Duration since_start() const { return now_ - start_; }
  discovery::core::Querier& querier() { return querier_; }

  // `wanted`: the instances the client will resolve; unset: those `resolve_added` names when it is
  // set, else all.
  void browse(const std::string& type = kType, discovery::core::WantedFn wanted = {});
  // Delivers a datagram at the current time (or at `at`, later, scheduled). It was sent to
  // `destination`; unset: the mDNS group of the source's family.
  void deliver(const std::vector<std::uint8_t>& bytes, std::uint32_t interface = 1,
               IpAddress source = peer_v4(), std::uint16_t port = 5353,
               std::optional<IpAddress> destination = std::nullopt);
  void deliver_at(TimePoint at, const std::vector<std::uint8_t>& bytes, std::uint32_t interface = 1,
                  IpAddress source = peer_v4(), std::uint16_t port = 5353);
  // Resolves an instance of kType by its label; nothing when no result came at once.
  std::optional<discovery::ServiceInfo> resolve_now(const std::string& label = "device");
  // Advances the clock to `until`, waking the querier whenever it asks and delivering what is
  // scheduled; a bounded number of steps catches livelock.
  void run_until(TimePoint until);
  void run_for(Duration d) { run_until(now_ + d); }

  // Puts a device on the network; it stays there (switch it off with `on`) as long as the sim.
  Device& add(Device device);
  // Called for every packet the querier sends, after the devices answered; may schedule answers.
  // For what no scripted device does (an answer that changes, a lost packet, our own loopback).
  std::function<void(const Sent&)> on_sent;
  // Whether the listener polls events as they come (otherwise they pile up in the querier).
  bool poll_events = true;
  // The instances (full names) the listener resolves when it is told they were added, as the
  // program's listener resolves a microphone: a client's interest, without which the querier
  // neither maintains an instance's records nor keeps them when the cache is full. It is also what
  // browse() tells the querier the client wants, unless it is given that. The resolve is started,
  // not waited for; its result lands in `resolved`. Unset: none.
  std::function<bool(const std::string& name)> resolve_added;
  // Those of them whose added event carries a complete record, or answers nothing (its attempt
  // gave up), are answered from the event instead, as the engine's delivery answers its listener:
  // nothing is asked of the querier.
  bool resolve_from_event = false;

  std::vector<Sent> sent;
  std::vector<Seen> events;
  std::map<discovery::core::ResolveId, std::optional<discovery::ServiceInfo>> resolved;
  std::map<discovery::core::ResolveId, TimePoint> resolved_at;

  std::vector<Seen> events_of(EventKind kind) const;
  std::vector<const Sent*> queries_for(const std::string& name, wire::RrType type) const;
  void drain();

 private:
  discovery::core::Querier querier_;
  TimePoint start_;
  TimePoint now_;
  struct Scheduled {
    TimePoint at;
    std::vector<std::uint8_t> bytes;
    std::uint32_t interface;
    IpAddress source;
    std::uint16_t port;
  };
  std::vector<Scheduled> scheduled_;
  std::deque<Device> devices_;  // stable references for add()'s callers

  void answer(const Sent& s);
  void answer_simply(Device& d, const Sent& s);
};

// The browse queries for kType sent on this interface and family.
std::vector<const Sent*> browse_queries(
    const Sim& sim, std::uint32_t interface = 1,
    discovery::core::Family family = discovery::core::Family::v4);

// For Sim::resolve_added: the listener resolves every instance.
inline bool every_instance(const std::string&) { return true; }

inline constexpr wire::RrType kPtr = wire::RrType::PTR, kSrv = wire::RrType::SRV,
                              kTxt = wire::RrType::TXT, kA = wire::RrType::A,
                              kAaaa = wire::RrType::AAAA;

}  // namespace kdtest
