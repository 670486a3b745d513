// Wire codec speed and allocations: parsing a typical announcement (PTR, SRV, TXT, A, AAAA) and a
// full 9000-byte response, into a reused Message (the receive loop's case) and a fresh one; and
// building the announcement.
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "discovery/wire/message.hpp"
#include "support/allocation_count.hpp"

namespace {

using namespace discovery::wire;

// Sample packets are assembled from records made here, either through build_message for a single
// announcement or through a MessageWriter filled to its limit. Each benchmark prepares its input
// first, notes the allocation count, runs the timed loop and passes both to a common report step.
// The parse benchmarks come in pairs over the same packet, so the gap between the two figures is
// the cost of not keeping a Message's storage.
ResourceRecord rr(const Name& owner, RrType type, Rdata data, std::uint32_t ttl, bool flush) {
  ResourceRecord r;
  r.name = owner;
  r.type = type;
  r.ttl = ttl;
  r.cache_flush = flush;
  r.data = std::move(data);
  return r;
}

// One instance's records, as a microphone announces them.
void add_instance(int index, std::vector<ResourceRecord>* answers) {
  // The index makes the instance and host names unique; it is also the last byte of both
  // addresses, where it is cut to eight bits.
  const std::string id = std::to_string(index);
  const Name instance = Name::dotted("Kambelin Conference Mic " + id + "._http._tcp.local.");
  const Name host = Name::dotted("kambelin-mic-0011223344" + id + ".local.");
  answers->push_back(
      rr(Name::dotted("_http._tcp.local."), RrType::PTR, PtrData{instance}, 4500, false));
  answers->push_back(rr(instance, RrType::SRV, SrvData{0, 0, 80, host}, 120, true));
  answers->push_back(rr(instance, RrType::TXT,
                        TxtData{{"mac=00:11:22:33:44:" + id, "serial=KB2041-" + id,
                                 "con_type=ethernet", "model=CM-200", "fw=3.4.1", "path=/"}},
                        4500, true));
  answers->push_back(
      rr(host, RrType::A, AData{{169, 254, 12, static_cast<std::uint8_t>(index)}}, 120, true));
  answers->push_back(rr(host, RrType::AAAA,
                        AaaaData{{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x11, 0x22, 0xff, 0xfe, 0x33,
                                  0x44, static_cast<std::uint8_t>(index)}},
                        120, true));
}

std::vector<std::uint8_t> announcement() {
  Message m;
  m.header.flags = kFlagQr | kFlagAa;
  add_instance(1, &m.answers);
  return build_message(m);
}

// As many instances as fit in one 9000-byte response.
std::vector<std::uint8_t> full_response() {
  MessageWriter writer;
  writer.set_header(Header{0, kFlagQr | kFlagAa});
  // The loop has no bound of its own: it ends when the writer refuses a record. Records accepted
  // before that stay in the packet, so the last instance may be incomplete, for example with its
  // PTR and SRV but no TXT.
  for (int i = 0;; ++i) {
    std::vector<ResourceRecord> records;
    add_instance(i, &records);
    for (const ResourceRecord& r : records) {
      if (!writer.add_answer(r)) {
        return writer.finish();
      }
    }
  }
}

// Call this straight after the timed loop, since any allocation made between the loop and this
// call would be charged to the packets.
void report(benchmark::State& state, std::size_t bytes, std::uint64_t allocations_before) {
  state.counters["bytes"] = static_cast<double>(bytes);
  // kAvgIterations divides the difference by the iteration count, so 8000 allocations over 1000
  // iterations show as 8.
  state.counters["allocs/packet"] = benchmark::Counter(
      static_cast<double>(bench_support::allocation_count() - allocations_before),
      benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void parse_reused(benchmark::State& state, const std::vector<std::uint8_t>& packet) {
  Message message;
  parse_message(packet, &message);  // warm the storage, as the receive loop's is
  // Read after the warm-up parse, so the allocations that first fill the Message are not counted.
  const std::uint64_t before = bench_support::allocation_count();
  for (auto _ : state) {
    benchmark::DoNotOptimize(parse_message(packet, &message));
  }
  report(state, packet.size(), before);
}

void parse_fresh(benchmark::State& state, const std::vector<std::uint8_t>& packet) {
  const std::uint64_t before = bench_support::allocation_count();
  for (auto _ : state) {
    // Declared inside the loop so that each iteration starts with no storage and also pays for
    // releasing it.
    Message message;
    benchmark::DoNotOptimize(parse_message(packet, &message));
  }
  report(state, packet.size(), before);
}

// The packet is a temporary that lives until parse_reused returns. It is built before the count is
// read, so building it affects neither the time nor the allocations.
void BM_ParseAnnouncement(benchmark::State& state) { parse_reused(state, announcement()); }
void BM_ParseAnnouncementFreshMessage(benchmark::State& state) {
  parse_fresh(state, announcement());
}
void BM_ParseFullResponse(benchmark::State& state) { parse_reused(state, full_response()); }
void BM_ParseFullResponseFreshMessage(benchmark::State& state) {
  parse_fresh(state, full_response());
}

void BM_BuildAnnouncement(benchmark::State& state) {
  Message m;
  m.header.flags = kFlagQr | kFlagAa;
  // The records are made once, outside the loop; only turning them into bytes is measured.
  add_instance(1, &m.answers);
  std::size_t size = 0;
  const std::uint64_t before = bench_support::allocation_count();
  for (auto _ : state) {
    const std::vector<std::uint8_t> bytes = build_message(m);
    // The vector ends with each iteration, so its size is kept for the report. The message never
    // changes, so the last size stands for all of them.
    size = bytes.size();
    // Marks the result as used, so the compiler cannot drop the build as dead work.
    benchmark::DoNotOptimize(bytes.data());
  }
  report(state, size, before);
}

BENCHMARK(BM_ParseAnnouncement);
BENCHMARK(BM_ParseAnnouncementFreshMessage);
BENCHMARK(BM_ParseFullResponse);
BENCHMARK(BM_ParseFullResponseFreshMessage);
BENCHMARK(BM_BuildAnnouncement);

}  // namespace
