// Drives the querier core with a fuzzed sequence of operations on a fake clock: raw and
// structured datagrams, time steps, interface changes, browses, resolves, cancels and polls.
// Checks that nothing crashes and that the core's bounds hold after every step; what the core
// gives out is folded into the output digest.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "discovery/core/querier.hpp"
#include "discovery/wire/message.hpp"
#include "fuzz_input.hpp"
#include "output_digest.hpp"

namespace {

using namespace std::chrono_literals;
using discovery::core::Datagram;
using discovery::core::Interface;
using discovery::core::IpAddress;
using discovery::core::Querier;
using discovery::core::TimePoint;
namespace wire = discovery::wire;

// The records of both links together: about 90 of its small ones, so that it is often full (and
// one source may hold half of it).
constexpr std::size_t kCacheBytes = std::size_t{64} * 1024;
constexpr int kMaxTimeoutSteps = 10000;

using kdfuzz::check;
using kdfuzz::Input;

Interface make_interface(std::uint32_t index) {
  Interface i;
  i.index = index;
  i.name = "if" + std::to_string(index);
  i.scope = i.name;
  i.subnets.push_back({IpAddress::v4({169, 254, static_cast<std::uint8_t>(index), 1}), 24});
  i.has_v4 = true;
  i.has_v6 = index != 2;
  return i;
}

const char* const kTypes[] = {"_http._tcp.local.", "_ipp._tcp.local."};
const char* const kLabels[] = {"kambelin-1", "kambelin-2", "Kambelin-1", "other", "x"};
const char* const kHosts[] = {"h1.local.", "h2.local.", "H1.local."};

wire::Name name(const std::string& text) {
  wire::Name n;
  wire::Name::from_dotted(text, &n);
  return n;
}

std::string instance(Input& in) {
  const char* label = kLabels[in.byte() % 5];
  return std::string(label) + "." + kTypes[in.byte() % 2];
}

// A response made of records drawn from a small vocabulary, so that the fuzzer reaches deep
// states (instances, updates, goodbyes, flushes) quickly.
std::vector<std::uint8_t> structured_response(Input& in) {
  static constexpr std::uint32_t kTtls[] = {0, 1, 2, 10, 120, 4500, 0xffffffff, 7};
  wire::Message m;
  m.header.flags = static_cast<std::uint16_t>(wire::kFlagQr | (in.byte() < 16 ? in.byte() : 0));
  const int count = in.byte() % 8;
  for (int i = 0; i < count && !in.empty(); ++i) {
    wire::ResourceRecord rr;
    const std::uint8_t kind = in.byte();
    rr.ttl = kTtls[in.byte() % 8];
    rr.cache_flush = (kind & 0x80) != 0;
    switch (kind % 5) {
      case 0:
        rr.name = name(kTypes[in.byte() % 2]);
        rr.type = wire::RrType::PTR;
        rr.data = wire::PtrData{name(instance(in))};
        break;
      case 1:
        rr.name = name(instance(in));
        rr.type = wire::RrType::SRV;
        rr.data =
            wire::SrvData{0, 0, static_cast<std::uint16_t>(in.byte()), name(kHosts[in.byte() % 3])};
        break;
      case 2:
        rr.name = name(instance(in));
        rr.type = wire::RrType::TXT;
        rr.data = wire::TxtData{{"mac=" + std::to_string(in.byte() % 4), "k"}};
        break;
      case 3:
        rr.name = name(kHosts[in.byte() % 3]);
        rr.type = wire::RrType::A;
        rr.data = wire::AData{{169, 254, 1, static_cast<std::uint8_t>(in.byte() % 4)}};
        break;
      default:
        rr.name = name(kHosts[in.byte() % 3]);
        rr.type = wire::RrType::AAAA;
        rr.data = wire::AaaaData{{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                  static_cast<std::uint8_t>(in.byte() % 4)}};
        break;
    }
    ((in.byte() & 1) ? m.additionals : m.answers).push_back(std::move(rr));
  }
  return wire::build_message(m);
}

// Another host's query for one of the vocabulary's names (passive observation of failures).
std::vector<std::uint8_t> structured_query(Input& in) {
  wire::Message m;
  wire::Question q;
  switch (in.byte() % 3) {
    case 0:
      q.name = name(kTypes[0]);
      q.type = wire::RrType::PTR;
      break;
    case 1:
      q.name = name(instance(in));
      q.type = wire::RrType::SRV;
      break;
    default:
      q.name = name(kHosts[in.byte() % 3]);
      q.type = wire::RrType::A;
      break;
  }
  m.questions.push_back(q);
  return wire::build_message(m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  discovery::core::QuerierConfig config;
  config.seed = in.byte();
  // Odd: one-shot queries on both families, on IPv4 only or on IPv6 only.
  if (const std::uint8_t mode = in.byte(); (mode & 1) != 0) {
    kdfuzz::choose_one_shot(mode >> 1, &config.one_shot_v4, &config.one_shot_v6);
  }
  config.cache_bytes = kCacheBytes;
  config.cache_bytes_per_source = kCacheBytes / 2;
  Querier q(config);
  TimePoint now = TimePoint{} + 1000h;
  std::vector<Interface> interfaces = {make_interface(1), make_interface(2)};
  q.set_interfaces(interfaces, now);
  std::vector<discovery::core::ResolveId> ids;
  kdfuzz::OutputDigest& out = kdfuzz::output_digest();

  auto check_bounds = [&] {
    const auto stats = q.stats();
    check(stats.pending_events <= stats.instances);
    check(stats.cache_bytes <= kCacheBytes);
  };
  auto deliver = [&](const std::vector<std::uint8_t>& bytes, std::uint8_t how) {
    Datagram d;
    d.interface = 1 + how % 3;
    d.source =
        (how & 0x10)
            ? IpAddress::v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9})
            : IpAddress::v4({169, 254, d.interface == 2 ? std::uint8_t{2} : std::uint8_t{1}, 9});
    d.source_port = (how & 0x20) ? 1234 : 5353;
    d.bytes = bytes;
    q.handle_datagram(d, now);
  };
  auto timeout = [&] {
    q.handle_timeout(now);
    const auto next = q.next_wakeup();
    out.add_wakeup(next);
    check(!next || *next > now);
  };

  while (!in.empty()) {
    switch (in.byte() % 10) {
      case 0: {  // raw bytes
        const std::uint8_t how = in.byte();
        deliver(in.bytes(in.u16() % 1500), how);
        break;
      }
      case 1:
      case 2: {
        const std::uint8_t how = in.byte();
        deliver(structured_response(in), how);
        break;
      }
      case 3: {  // run the clock forward, waking the core whenever it asks
        const std::chrono::milliseconds step_length(in.u16());
        const TimePoint until = now + step_length * (1 + in.byte() % 64);
        for (int step = 0; step < kMaxTimeoutSteps; ++step) {
          const auto next = q.next_wakeup();
          if (!next || *next > until) {
            break;
          }
          now = std::max(now, *next);
          timeout();
          check(step + 1 < kMaxTimeoutSteps);
        }
        now = until;
        break;
      }
      case 4: {
        const std::uint8_t mask = in.byte();
        interfaces.clear();
        for (std::uint32_t i = 1; i <= 3; ++i) {
          if (mask & (1u << i)) {
            interfaces.push_back(make_interface(i));
          }
        }
        q.set_interfaces(interfaces, now);
        break;
      }
      case 5: {
        // Half the browses want only names that begin with "k", as the program's listener wants
        // its microphones; the others want every instance.
        const std::uint8_t choice = in.byte();
        discovery::core::WantedFn wanted;
        if (choice & 2) {
          wanted = [](std::string_view name) { return !name.empty() && name[0] == 'k'; };
        }
        q.browse(kTypes[choice % 2], now, std::move(wanted));
        break;
      }
      case 6:
        ids.push_back(q.start_resolve(kTypes[0], instance(in), now));
        break;
      case 7:
        if (!ids.empty()) {
          q.cancel_resolve(ids[in.byte() % ids.size()]);
        }
        break;
      case 8:
        for (int n = in.byte() % 8; n > 0; --n) {
          if (auto e = q.poll_event()) {
            out.add(*e);
          }
        }
        break;
      default: {
        const std::uint8_t how = in.byte();
        deliver(structured_query(in), how);
        break;
      }
    }
    while (auto t = q.poll_transmit()) {
      out.add(*t);
    }
    while (auto r = q.poll_resolve()) {
      out.add(*r);
    }
    out.add_wakeup(q.next_wakeup());
    check_bounds();
  }
  // Every event can be taken, once the clock has passed the wait of an instance shown only when
  // its IPv4 address comes (or a moment later).
  for (int step = 0; step < kMaxTimeoutSteps; ++step) {
    while (auto e = q.poll_event()) {
      out.add(*e);
    }
    const auto next = q.next_wakeup();
    if (q.stats().pending_events == 0 || !next) {
      break;
    }
    now = std::max(now, *next);
    timeout();
  }
  check(q.stats().pending_events == 0);
  return 0;
}
