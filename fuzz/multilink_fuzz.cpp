// Drives the querier core as a host on several links would: datagrams interleaved from up to four
// interfaces (and from one it does not know), floods of unique names, timer runs, and interface
// changes: links that come and go, addresses that are renumbered, IP families gained and lost.
// After every step the core's promises must hold:
//   - the cache is bounded: stats().cache_bytes <= its budget;
//   - at most one pending event per instance: stats().pending_events <= stats().instances;
//   - events only for browsed types, carrying the type as it was browsed;
//   - per instance, an added only when not shown, an updated or removed only when shown;
//   - after handle_timeout, next_wakeup() is never in the past;
//   - datagrams leave only on a current interface, in a family usable there.
//   What it gives out is folded into the output digest (output_digest.hpp).
#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "discovery/core/querier.hpp"
#include "discovery/wire/message.hpp"
#include "fuzz_input.hpp"
#include "output_digest.hpp"

namespace {

using namespace std::chrono_literals;
using discovery::core::Datagram;
using discovery::core::EventKind;
using discovery::core::Family;
using discovery::core::Interface;
using discovery::core::IpAddress;
using discovery::core::Querier;
using discovery::core::TimePoint;
namespace wire = discovery::wire;

// The records of every link together: about 130 of its small ones, so that it is often full (and
// one source may hold half of it).
constexpr std::size_t kCacheBytes = std::size_t{96} * 1024;
constexpr int kMaxTimeoutSteps = 20000;
constexpr std::uint32_t kLinks = 4;  // interface indexes 1..4; 5 is never one of ours

using kdfuzz::check;
using kdfuzz::Input;

std::string lower(std::string s) {
  for (char& c : s) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return s;
}

// One link as the fuzzer changes it; turned into an Interface when present.
struct Link {
  bool present = false;
  std::uint8_t net = 0;   // IPv4 169.254.<net>.<host>/24, or 10.<net>.0.<host>/16 when odd
  std::uint8_t host = 1;  // also the last byte of the IPv6 link-local address
  bool has_v4 = true;
  bool has_v6 = true;
  bool loopback = false;
  bool link_up = true;  // its carrier or admin state: down keeps its records, sends nothing

  IpAddress v4() const {
    return (net & 1) ? IpAddress::v4({10, net, 0, host}) : IpAddress::v4({169, 254, net, host});
  }
  IpAddress v6(std::uint32_t index) const {
    return IpAddress::v6(
        {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(index), host},
        index);
  }
  Interface to_interface(std::uint32_t index) const {
    Interface i;
    i.index = index;
    i.name = "eth" + std::to_string(index);
    i.scope = i.name;
    i.link_up = link_up;
    if (has_v4) {
      i.subnets.push_back({v4(), static_cast<std::uint8_t>((net & 1) ? 16 : 24)});
    }
    if (has_v6) {
      i.subnets.push_back({v6(index), 64});
    }
    i.has_v4 = has_v4;
    i.has_v6 = has_v6;
    i.loopback = loopback;
    return i;
  }
};

const char* const kBrowsable[] = {"_http._tcp.local.", "_ipp._tcp.local.", "_HTTP._tcp.local.",
                                  "_http._tcp.local"};
const char* const kTypes[] = {"_http._tcp.local.", "_ipp._tcp.local.", "_HTTP._TCP.local.",
                              "_other._udp.local."};
const char* const kLabels[] = {"kambelin-1", "kambelin-2", "KAMBELIN-1", "x.y", "other"};
const char* const kHosts[] = {"h1.local.", "h2.local.", "H1.local.", "h3.local."};

wire::Name name(const std::string& text) {
  wire::Name n;
  wire::Name::from_dotted(text, &n);
  return n;
}

wire::Name instance_name(const std::string& label, const std::string& type) {
  wire::Name n;
  n.append_label(label);
  n.append(name(type));
  return n;
}

class Driver {
 public:
  explicit Driver(Input& in) : in_(in) {
    discovery::core::QuerierConfig config;
    config.seed = in.byte();
    // One in eight: one-shot queries on both families, on IPv4 only or on IPv6 only.
    if (const std::uint8_t mode = in.byte(); (mode & 7) == 0) {
      kdfuzz::choose_one_shot(mode >> 3, &config.one_shot_v4, &config.one_shot_v6);
    }
    config.cache_bytes = kCacheBytes;
    config.cache_bytes_per_source = kCacheBytes / 2;
    q_ = std::make_unique<Querier>(config);
    for (std::uint32_t i = 0; i < kLinks; ++i) {
      links_[i].net = static_cast<std::uint8_t>(2 * i + 2);
      links_[i].host = static_cast<std::uint8_t>(1 + i);
      links_[i].present = i < 2;
    }
    apply_interfaces();
    browse(kBrowsable[0]);
  }

  void run() {
    while (!in_.empty()) {
      step();
      drain();
      check_bounds();
    }
    // Every event can be taken, once the clock has passed the wait of an instance shown only
    // when its IPv4 address comes (or a moment later).
    for (int step = 0; step < kMaxTimeoutSteps; ++step) {
      while (auto e = q_->poll_event()) {
        check_event(*e);
      }
      const auto next = q_->next_wakeup();
      if (q_->stats().pending_events == 0 || !next) {
        break;
      }
      now_ = std::max(now_, *next);
      q_->handle_timeout(now_);
      drain();
    }
    check(q_->stats().pending_events == 0);
  }

 private:
  void step() {
    switch (in_.byte() % 13) {
      case 0: {  // raw bytes
        const std::uint8_t how = in_.byte();
        const auto bytes = in_.bytes(in_.u16() % 1500);
        deliver(bytes, how);
        break;
      }
      case 1:
      case 2: {
        const std::uint8_t how = in_.byte();
        deliver(response(), how);
        break;
      }
      case 3:
        flood();
        break;
      case 4:
        run_clock();
        break;
      case 5:
        change_link();
        break;
      case 6: {
        browse(kBrowsable[in_.byte() % 4]);
        break;
      }
      case 7: {
        const std::uint8_t b = in_.byte();
        if ((b & 3) == 3 && !resolves_.empty()) {
          q_->cancel_resolve(resolves_[in_.byte() % resolves_.size()]);
        } else {
          resolves_.push_back(q_->start_resolve(
              kTypes[b % 4], std::string(kLabels[in_.byte() % 5]) + "." + kTypes[b % 4], now_));
        }
        break;
      }
      case 8:
        for (int n = in_.byte() % 8; n > 0; --n) {
          if (auto e = q_->poll_event()) {
            check_event(*e);
          }
        }
        break;
      case 9: {
        const std::uint8_t how = in_.byte();
        deliver(query(), how);
        break;
      }
      case 10: {
        const std::uint32_t index = 1 + in_.byte() % (kLinks + 1);
        const std::uint8_t b = in_.byte();
        if ((b & 6) == 6) {
          q_->woke(now_);  // the machine slept
        } else {
          q_->ask_again(index, (b & 1) ? Family::v6 : Family::v4, now_);
        }
        break;
      }
      case 11: {  // the same response on several links, a device seen twice
        const auto bytes = response();
        const std::uint8_t mask = in_.byte();
        const std::uint8_t how = in_.byte();
        for (std::uint32_t i = 0; i <= kLinks; ++i) {
          if (mask & (1u << i)) {
            deliver(bytes, static_cast<std::uint8_t>((how & 0xf8) | i));
          }
        }
        break;
      }
      default:
        now_ += std::chrono::milliseconds(in_.byte());
        break;
    }
  }

  // A type equal, as a DNS name, to one browsed already is no new browse: its events keep the
  // first spelling.
  void browse(const std::string& type) {
    q_->browse(type, now_);
    wire::Name n;
    if (!wire::Name::from_dotted(type, &n)) {
      return;
    }
    if (std::none_of(browsed_names_.begin(), browsed_names_.end(),
                     [&](const wire::Name& b) { return b == n; })) {
      browsed_names_.push_back(n);
      browsed_.insert(type);
    }
  }

  void apply_interfaces() {
    interfaces_.clear();
    for (std::uint32_t i = 0; i < kLinks; ++i) {
      if (links_[i].present) {
        interfaces_.push_back(links_[i].to_interface(i + 1));
      }
    }
    q_->set_interfaces(interfaces_, now_);
  }

  void change_link() {
    const std::uint8_t b = in_.byte();
    Link& l = links_[b % kLinks];
    switch ((b >> 2) % 8) {
      case 0:
        l.present = !l.present;
        break;
      case 1:  // renumbered within its subnet
        l.host = static_cast<std::uint8_t>(l.host + 1 + in_.byte() % 3);
        break;
      case 2:  // moved to another subnet (169.254/16 fallback, DHCP, another DHCP)
        l.net = in_.byte() % 8;
        break;
      case 3:
        l.has_v4 = !l.has_v4;
        break;
      case 4:
        l.has_v6 = !l.has_v6;
        break;
      case 5:
        l.loopback = !l.loopback;
        break;
      case 6:  // the link goes or comes back
        l.link_up = !l.link_up;
        break;
      default: {  // two links swap their addresses
        Link& other = links_[in_.byte() % kLinks];
        std::swap(l.net, other.net);
        std::swap(l.host, other.host);
        break;
      }
    }
    apply_interfaces();
  }

  // The interface (1..4 ours when present, 5 never), source, destination and port from one byte.
  void deliver(const std::vector<std::uint8_t>& bytes, std::uint8_t how) {
    Datagram d;
    d.interface = 1 + how % (kLinks + 1);
    const Link& l = links_[(d.interface - 1) % kLinks];
    switch ((how >> 3) & 3) {
      case 0: {  // a neighbour on the link's own subnet
        IpAddress a = l.v4();
        a.bytes[3] = static_cast<std::uint8_t>(a.bytes[3] + 100);
        d.source = a;
        break;
      }
      case 1:  // another subnet, same link
        d.source = IpAddress::v4({192, 168, 7, 9});
        break;
      case 2:
        d.source =
            IpAddress::v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x99, 9}, d.interface);
        break;
      default:
        d.source = IpAddress::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9});
        break;
    }
    switch ((how >> 5) & 3) {
      case 0:
        d.destination = discovery::core::mdns_group(d.source.family);
        break;
      case 1:
        d.destination = d.source.family == Family::v4 ? l.v4() : l.v6(d.interface);
        break;
      case 2:
        break;  // the OS did not say
      default:
        d.destination = discovery::core::mdns_group(d.source.family);
        break;
    }
    d.source_port = (how & 0x80) && ((how >> 5) & 3) == 3 ? 1234 : 5353;
    d.bytes = bytes;
    q_->handle_datagram(d, now_);
  }

  // A response from a small vocabulary, so that deep states come quickly.
  std::vector<std::uint8_t> response() {
    static constexpr std::uint32_t kTtls[] = {0, 1, 2, 10, 120, 4500, 0xffffffff, 7};
    wire::Message m;
    m.header.flags =
        static_cast<std::uint16_t>(wire::kFlagQr | (in_.byte() < 8 ? in_.byte() << 11 : 0));
    const int count = 1 + in_.byte() % 8;
    for (int i = 0; i < count && !in_.empty(); ++i) {
      wire::ResourceRecord rr;
      const std::uint8_t kind = in_.byte();
      rr.ttl = kTtls[in_.byte() % 8];
      rr.cache_flush = (kind & 0x80) != 0;
      const std::string type = kTypes[(kind >> 3) % 4];
      const std::string label = kLabels[in_.byte() % 5];
      switch (kind % 5) {
        case 0:
          rr.name = name(type);
          rr.type = wire::RrType::PTR;
          rr.data = wire::PtrData{instance_name(label, type)};
          break;
        case 1:
          rr.name = instance_name(label, type);
          rr.type = wire::RrType::SRV;
          rr.data = wire::SrvData{0, 0, static_cast<std::uint16_t>(in_.byte() % 3),
                                  name(kHosts[in_.byte() % 4])};
          break;
        case 2:
          rr.name = instance_name(label, type);
          rr.type = wire::RrType::TXT;
          rr.data = wire::TxtData{{"mac=" + std::to_string(in_.byte() % 4)}};
          break;
        case 3:
          rr.name = name(kHosts[in_.byte() % 4]);
          rr.type = wire::RrType::A;
          rr.data = wire::AData{{169, 254, 1, static_cast<std::uint8_t>(in_.byte() % 4)}};
          break;
        default:
          rr.name = name(kHosts[in_.byte() % 4]);
          rr.type = wire::RrType::AAAA;
          rr.data = wire::AaaaData{{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                    static_cast<std::uint8_t>(in_.byte() % 4)}};
          break;
      }
      ((kind & 0x40) ? m.additionals : m.answers).push_back(std::move(rr));
    }
    return wire::build_message(m);
  }

  // Many new instances with unique names, complete or not, or their goodbyes: fills the cache.
  void flood() {
    const std::uint8_t how = in_.byte();
    const std::uint8_t shape = in_.byte();
    const int count = 1 + in_.byte() % 24;
    const std::uint32_t ttl = (shape & 1) ? 0 : 120;
    const std::uint32_t first =
        (shape & 1) ? flood_next_ - std::min<std::uint32_t>(flood_next_, count) : flood_next_;
    wire::Message m;
    m.header.flags = wire::kFlagQr;
    for (std::uint32_t n = first; n < first + static_cast<std::uint32_t>(count); ++n) {
      const std::string label = "kambelin-flood-" + std::to_string(n);
      const std::string type = kTypes[(shape >> 1) % 2];
      std::string host_text = std::to_string(n);
      host_text.insert(0, 1, 'f');
      host_text += ".local.";
      const wire::Name host = name(host_text);
      m.answers.push_back({name(type), wire::RrType::PTR, 1, false, ttl,
                           wire::PtrData{instance_name(label, type)}});
      if (shape & 4) {
        continue;  // PTR only: instances that never complete
      }
      m.additionals.push_back({instance_name(label, type), wire::RrType::SRV, 1, true, ttl,
                               wire::SrvData{0, 0, 80, host}});
      m.additionals.push_back({instance_name(label, type), wire::RrType::TXT, 1, true, ttl,
                               wire::TxtData{{"mac=" + std::to_string(n)}}});
      m.additionals.push_back(
          {host, wire::RrType::A, 1, true, ttl,
           wire::AData{{10, 9, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)}}});
    }
    if (!(shape & 1)) {
      flood_next_ += static_cast<std::uint32_t>(count);
    }
    deliver(wire::build_message(m), how);
  }

  std::vector<std::uint8_t> query() {
    wire::Message m;
    wire::Question q;
    const std::uint8_t b = in_.byte();
    switch (b % 3) {
      case 0:
        q.name = name(kTypes[(b >> 2) % 4]);
        q.type = wire::RrType::PTR;
        break;
      case 1:
        q.name = instance_name(kLabels[in_.byte() % 5], kTypes[(b >> 2) % 4]);
        q.type = wire::RrType::SRV;
        break;
      default:
        q.name = name(kHosts[in_.byte() % 4]);
        q.type = wire::RrType::A;
        break;
    }
    m.questions.push_back(q);
    return wire::build_message(m);
  }

  // Runs the clock forward, waking the core whenever it asks.
  void run_clock() {
    const std::chrono::milliseconds step_length(in_.u16());
    const TimePoint until = now_ + step_length * (1 + in_.byte() % 128);
    for (int step = 0; step < kMaxTimeoutSteps; ++step) {
      const auto next = q_->next_wakeup();
      if (!next || *next > until) {
        break;
      }
      now_ = std::max(now_, *next);
      q_->handle_timeout(now_);
      const auto after = q_->next_wakeup();
      out_.add_wakeup(after);
      check(!after || *after > now_);
      drain();
      check(step + 1 < kMaxTimeoutSteps);
    }
    now_ = until;
    q_->handle_timeout(now_);
    const auto after = q_->next_wakeup();
    out_.add_wakeup(after);
    check(!after || *after > now_);
  }

  void drain() {
    while (auto t = q_->poll_transmit()) {
      out_.add(*t);
      const auto on = std::find_if(interfaces_.begin(), interfaces_.end(),
                                   [&](const Interface& i) { return i.index == t->interface; });
      check(on != interfaces_.end());
      check(t->family == Family::v4 ? on->has_v4 : on->has_v6);
      check(on->link_up);  // nothing goes into a link that is down
      check(!t->bytes.empty());
    }
    while (auto r = q_->poll_resolve()) {
      out_.add(*r);
    }
    out_.add_wakeup(q_->next_wakeup());
  }

  void check_event(const discovery::core::BrowseEvent& e) {
    out_.add(e);
    check(browsed_.count(e.type) == 1);
    const std::string key = lower(e.name);
    const bool was_shown = shown_.count(key) == 1;
    switch (e.kind) {
      case EventKind::added:
        check(!was_shown);
        shown_.insert(key);
        break;
      case EventKind::updated:
        check(was_shown);
        break;
      case EventKind::removed:
        check(was_shown);
        shown_.erase(key);
        break;
    }
  }

  void check_bounds() {
    const auto stats = q_->stats();
    check(stats.pending_events <= stats.instances);
    check(stats.cache_bytes <= kCacheBytes);
  }

  Input& in_;
  kdfuzz::OutputDigest& out_ = kdfuzz::output_digest();
  std::unique_ptr<Querier> q_;
  TimePoint now_ = TimePoint{} + 1000h;
  std::array<Link, kLinks> links_{};
  std::vector<Interface> interfaces_;
  std::set<std::string> browsed_;  // the types browsed, as spelled when browsed
  std::vector<wire::Name> browsed_names_;
  std::set<std::string> shown_;
  std::vector<discovery::core::ResolveId> resolves_;
  std::uint32_t flood_next_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  Driver driver(in);
  driver.run();
  return 0;
}
