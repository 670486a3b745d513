// The querier core under a burst of announcements: 1000 devices, each announcing PTR + SRV + TXT
// + A in one packet, as a responder does, fed to a fresh querier that browses their type. Prints
// the time per packet, heap allocations per packet (every global operator new is counted), and
// the bytes the cache counts for each device held (its budget's figure,
// QuerierConfig::cache_bytes). Then the costs that must not grow with what is held, per packet,
// for a growing number held: a PTR-only flood behind N held adds (names that never complete), and
// a device re-announcing its address with the cache-flush bit while N devices share its host name.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "discovery/core/querier.hpp"
#include "discovery/wire/message.hpp"
#include "support/allocation_count.hpp"

namespace {

using namespace std::chrono_literals;
namespace core = discovery::core;
namespace wire = discovery::wire;

// The packets are built once, before any timing, and the same set is fed to a new querier in each
// iteration. Setup and destruction sit between PauseTiming and ResumeTiming, while the feed itself
// is also measured with a separate clock and allocation count, from which the per-packet counters
// come. Time inside the querier is simulated: the benchmark passes it in and advances it by hand,
// so real speed does not change what the querier sees.
constexpr int kDevices = 1000;
constexpr const char* kType = "_http._tcp.local.";

wire::Name name(const std::string& text) {
  wire::Name n;
  wire::Name::from_dotted(text, &n);
  return n;
}

std::vector<std::vector<std::uint8_t>> announcements() {
  std::vector<std::vector<std::uint8_t>> packets;
  for (int i = 0; i < kDevices; ++i) {
    // Starting at 100000 keeps the number at six digits for all 1000 devices, so the instance
    // labels have equal length.
    const std::string label = "kambelin-" + std::to_string(100000 + i);
    const std::string host = "mic-" + std::to_string(i) + ".local.";
    const wire::Name instance = name(label + "." + kType);
    wire::Message m;
    m.header.flags = wire::kFlagQr | wire::kFlagAa;
    // The PTR name is shared by every device, so its cache-flush bit is false; setting it would
    // declare the other devices' PTR records outdated. The SRV, TXT and A names belong to one
    // device and do set it.
    wire::ResourceRecord ptr{name(kType), wire::RrType::PTR,      1, false,
                             4500,        wire::PtrData{instance}};
    wire::ResourceRecord srv{
        instance, wire::RrType::SRV, 1, true, 120, wire::SrvData{0, 0, 80, name(host)}};
    wire::ResourceRecord txt{instance,
                             wire::RrType::TXT,
                             1,
                             true,
                             4500,
                             wire::TxtData{{"mac=00:11:22:33:" + std::to_string(i % 100),
                                            "serial=SN" + std::to_string(i), "con_type=ethernet"}}};
    wire::ResourceRecord a{name(host),
                           wire::RrType::A,
                           1,
                           true,
                           120,
                           wire::AData{{169, 254, static_cast<std::uint8_t>(i / 250),
                                        static_cast<std::uint8_t>(i % 250)}}};
    m.answers = {ptr};
    m.additionals = {srv, txt, a};
    packets.push_back(wire::build_message(m));
  }
  return packets;
}

core::Interface interface() {
  core::Interface i;
  i.index = 1;
  i.name = "eth0";
  i.scope = i.name;
  i.subnets.push_back({core::IpAddress::v4({169, 254, 0, 1}), 16});
  i.has_v4 = true;
  i.has_v6 = true;
  return i;
}

void BM_AnnouncementFeed(benchmark::State& state) {
  const auto packets = announcements();
  std::uint64_t total_ns = 0;
  std::uint64_t total_allocations = 0;
  std::uint64_t packets_fed = 0;
  std::uint64_t cache_bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    core::QuerierConfig config;
    config.seed = 1;
    auto querier = std::make_unique<core::Querier>(config);
    const core::TimePoint start = core::TimePoint{} + 1000h;
    querier->set_interfaces({interface()}, start);
    querier->browse(kType, start);
    while (querier->poll_transmit()) {
    }
    state.ResumeTiming();

    const std::uint64_t allocations_before = bench_support::allocation_count();
    const auto t0 = std::chrono::steady_clock::now();
    core::TimePoint now = start + 200ms;
    std::size_t events = 0;
    for (const auto& bytes : packets) {
      core::Datagram d;
      d.interface = 1;
      d.source = core::IpAddress::v4({169, 254, 9, 9});
      d.source_port = 5353;
      d.bytes = bytes;
      querier->handle_datagram(d, now);
      while (auto e = querier->poll_event()) {
        ++events;
      }
      now += 100us;
    }
    const auto t1 = std::chrono::steady_clock::now();
    total_allocations += bench_support::allocation_count() - allocations_before;
    total_ns += static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
    packets_fed += packets.size();
    if (events != packets.size()) {
      state.SkipWithError("not every device was added");
      break;
    }

    state.PauseTiming();
    cache_bytes = querier->stats().cache_bytes;
    querier.reset();
    state.ResumeTiming();
  }
  const double n = static_cast<double>(packets_fed);
  state.counters["ns_per_packet"] = static_cast<double>(total_ns) / n;
  state.counters["allocs_per_packet"] = static_cast<double>(total_allocations) / n;
  state.counters["feed_ms"] = static_cast<double>(total_ns) / n * kDevices / 1e6;
  state.counters["cache_bytes_per_device"] = static_cast<double>(cache_bytes) / kDevices;
}
BENCHMARK(BM_AnnouncementFeed)->Unit(benchmark::kMillisecond);

std::vector<std::uint8_t> response(std::vector<wire::ResourceRecord> answers) {
  wire::Message m;
  m.header.flags = wire::kFlagQr | wire::kFlagAa;
  m.answers = std::move(answers);
  return wire::build_message(m);
}

wire::ResourceRecord ptr_of(const wire::Name& instance) {
  return {name(kType), wire::RrType::PTR, 1, false, 4500, wire::PtrData{instance}};
}

core::Datagram datagram(const std::vector<std::uint8_t>& bytes, const core::IpAddress& source) {
  core::Datagram d;
  d.interface = 1;
  d.source = source;
  d.source_port = 5353;
  d.bytes = bytes;
  return d;
}

// A querier that browses kType on one interface, its first query sent.
std::unique_ptr<core::Querier> browsing(core::TimePoint start) {
  core::QuerierConfig config;
  config.seed = 1;
  config.cache_bytes_per_source = config.cache_bytes;  // one source holds every device here
  auto querier = std::make_unique<core::Querier>(config);
  querier->set_interfaces({interface()}, start);
  querier->browse(kType, start);
  querier->handle_timeout(start + 200ms);
  while (querier->poll_transmit()) {
  }
  return querier;
}

// N PTR-only names arrive first: their adds are held while their attempts run. Then each packet
// is one more such name, followed by the listener's polls.
void BM_FloodBehindHeldAdds(benchmark::State& state) {
  const int held = static_cast<int>(state.range(0));
  const core::TimePoint start = core::TimePoint{} + 1000h;
  auto querier = browsing(start);
  const core::IpAddress flooder = core::IpAddress::v4({169, 254, 9, 9});
  core::TimePoint now = start + 300ms;
  int made = 0;
  const auto feed_one = [&] {
    const auto bytes =
        response({ptr_of(name("kambelin-flood-" + std::to_string(made++) + "." + kType))});
    querier->handle_datagram(datagram(bytes, flooder), now);
    while (querier->poll_event()) {
    }
    while (querier->poll_transmit()) {
    }
  };
  for (int i = 0; i < held; ++i) {
    feed_one();
  }
  for (auto _ : state) {
    feed_one();
    now += 10us;  // the whole run stays well inside the attempts' 3 s
  }
  if (querier->stats().pending_events < static_cast<std::uint64_t>(held)) {
    state.SkipWithError("the adds were not held");
  }
  state.counters["held"] = held;
}
BENCHMARK(BM_FloodBehindHeldAdds)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(5000)
    ->Iterations(5000)
    ->Unit(benchmark::kMicrosecond);

// N devices, each from its own address, announce an instance whose SRV names one factory host name,
// with their own address for it. Then each packet is one of them announcing again, its address
// with the cache-flush bit, which meets the other devices' addresses of that name (received over a
// second before).
void BM_SharedHostFlushCheck(benchmark::State& state) {
  const int devices = static_cast<int>(state.range(0));
  const core::TimePoint start = core::TimePoint{} + 1000h;
  auto querier = browsing(start);
  const wire::Name host = name("factory.local.");
  std::vector<std::vector<std::uint8_t>> packets;
  std::vector<core::IpAddress> sources;
  for (int i = 0; i < devices; ++i) {
    const wire::Name instance = name("kambelin-" + std::to_string(100000 + i) + "." + kType);
    const std::array<std::uint8_t, 4> address{169, 254, static_cast<std::uint8_t>(20 + i / 250),
                                              static_cast<std::uint8_t>(1 + i % 250)};
    wire::Message m;
    m.header.flags = wire::kFlagQr | wire::kFlagAa;
    m.answers = {
        ptr_of(instance),
        {instance, wire::RrType::SRV, 1, true, 120, wire::SrvData{0, 0, 80, host}},
        {instance, wire::RrType::TXT, 1, true, 4500,
         wire::TxtData{{"mac=00:1b:66:" + std::to_string(i), "serial=" + std::to_string(i)}}},
        {host, wire::RrType::A, 1, true, 120, wire::AData{address}}};
    packets.push_back(wire::build_message(m));
    sources.push_back(core::IpAddress::v4(address));
  }
  core::TimePoint now = start + 300ms;
  const auto feed = [&](std::size_t i) {
    querier->handle_datagram(datagram(packets[i], sources[i]), now);
    while (querier->poll_event()) {
    }
    while (querier->poll_transmit()) {
    }
  };
  for (std::size_t i = 0; i < packets.size(); ++i) {
    feed(i);
  }
  now += 2s;  // what is held now is older than the cache-flush's one second
  // The name's first 16 addresses are cached (as many as one name may have); the later devices'
  // announcements meet them, unrenewed.
  constexpr std::size_t kCachedAddresses = 16;
  std::size_t next = kCachedAddresses;
  for (auto _ : state) {
    feed(next);
    next = next + 1 < packets.size() ? next + 1 : kCachedAddresses;
    now += 10us;
  }
  state.counters["devices"] = devices;
}
BENCHMARK(BM_SharedHostFlushCheck)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(2000)
    ->Iterations(5000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
