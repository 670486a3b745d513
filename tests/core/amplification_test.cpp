// What a flood of names costs us on the network: questions only about what the client wants, and a
// bounded number of packets whatever arrives.
#include <gtest/gtest.h>

#include "sim.hpp"

namespace kdtest {
namespace {

// The program's listener: it resolves (and so wants) only the microphones.
bool microphone(std::string_view name) { return name.starts_with("kambelin"); }

std::array<std::uint8_t, 4> mic_address(int i) {
  return {169, 254, 80, static_cast<std::uint8_t>(i)};
}

// Three microphones, listed, then 1,000 new services announced by their PTR alone, 500 a second
// (as answers cut short by size look), that nobody ever answers for. Names of another maker cost
// no question at all, and hardly a packet; names that pass the client's test are asked about, but
// in a few packets a second, not one per datagram. Every instance is still told to the listener,
// and the microphones stay listed.
TEST(Amplification, PtrOnlyFloodCostsBoundedQueries) {
  struct Case {
    const char* prefix;
    bool asked_about;         // questions may name the flooded services
    std::size_t max_packets;  // query packets from the flood's start to 10 s after its end
  } cases[] = {
      {"printer-ptr-", false, 10},
      {"kambelin-ptr-", true, 12 * 5},
  };
  for (const Case& c : cases) {
    Sim sim;
    sim.resolve_added = [](const std::string& name) { return microphone(name); };
    sim.browse(kType, microphone);
    for (int i = 1; i <= 3; ++i) {  // the microphones answer whatever names them
      const std::string label = numbered("kambelin-mic-", i);
      const std::string host = numbered("mic-", i, ".local.");
      Device mic;
      mic.answer({{instance_name(label), kSrv}, {host, kA}, {kType, kPtr}},
                 announcement(label, host, mic_address(i)));
      mic.delay = 10ms;
      sim.add(mic);
    }
    for (int i = 1; i <= 3; ++i) {
      sim.deliver(response(announcement(numbered("kambelin-mic-", i),
                                        numbered("mic-", i, ".local."), mic_address(i))));
    }
    sim.run_for(5s);
    ASSERT_EQ(sim.events_of(EventKind::added).size(), 3u);
    const TimePoint flood_start = sim.now();
    constexpr int kFlood = 1000;
    for (int i = 0; i < kFlood; ++i) {
      sim.deliver_at(flood_start + 2ms * i, response({ptr(numbered(c.prefix, i))}));
    }
    sim.run_for(2s + 10s);
    std::size_t packets = 0;
    std::size_t naming = 0;
    for (const Sent& s : sim.sent) {
      if (s.at < flood_start) continue;
      ++packets;
      for (const wire::Question& q : s.message.questions) {
        naming += q.name.to_dotted().starts_with(c.prefix) ? 1 : 0;
      }
    }
    EXPECT_LE(packets, c.max_packets) << c.prefix;
    if (!c.asked_about) {
      EXPECT_EQ(naming, 0u) << c.prefix;
    }
    EXPECT_EQ(sim.events_of(EventKind::added).size(), 3u + kFlood) << c.prefix;

    // Past the first hour, the names nobody answers for are still asked about at a rate that
    // does not grow with their number, and never again when nobody wants them.
    sim.sent.clear();
    sim.run_for(1h);
    std::size_t later = 0;
    for (const Sent& s : sim.sent) {
      for (const wire::Question& q : s.message.questions) {
        later += q.name.to_dotted().starts_with(c.prefix) ? 1 : 0;
      }
    }
    if (!c.asked_about) {
      EXPECT_EQ(later, 0u) << c.prefix;
    }
    EXPECT_LE(sim.sent.size(), 3600u) << c.prefix;  // a packet a second at most, on average
    for (const Seen& e : sim.events_of(EventKind::removed)) {
      EXPECT_FALSE(e.event.name.starts_with("kambelin-mic-")) << c.prefix << e.event.name;
    }
  }
}

// Names nobody wants are not maintained, and when they run out unanswered they start no new
// browse series: only the scheduled browse queries go out (at 15 s and 31 s here; 63 s is next).
TEST(Amplification, NamesNobodyWantsRunningOutCostNoQuestion) {
  Sim sim;
  sim.browse(kType, microphone);
  sim.run_for(10s);
  for (int i = 0; i < 50; ++i) {
    sim.deliver(response({ptr(numbered("printer-ptr-", i), 40)}));  // nobody answers for them
  }
  sim.sent.clear();
  sim.run_for(52s);  // they run out at 50 s
  std::vector<Duration> asked;
  for (const Sent& s : sim.sent) {
    if (s.transmit.family == discovery::core::Family::v4) asked.push_back(s.at - sim.start());
  }
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_LT(asked[0], 16s);
  EXPECT_LT(asked[1], 32s);
  EXPECT_EQ(sim.events_of(EventKind::removed).size(), 50u);  // still told
}

// Names the client wants that never complete rank below a microphone that is listed, and below
// records a newcomer brings: a stream of them cannot fill the cache and keep a real new
// microphone out.
TEST(Amplification, IncompleteNamesDoNotPinTheCache) {
  discovery::core::QuerierConfig config;
  config.cache_bytes = kSmallCache;
  Sim sim(config);
  sim.resolve_added = [](const std::string& name) { return microphone(name); };
  sim.browse(kType, microphone);
  sim.deliver(response(announcement("kambelin-mic-1", "mic-1.local.", mic_address(1))));
  sim.run_for(5s);
  for (int i = 0; i < 200; ++i) {
    sim.deliver_at(sim.now() + 5ms * i, response({ptr(numbered("kambelin-junk-", i))}));
  }
  sim.run_for(5s);  // every one of them resolved by the client, and given up on
  sim.deliver(response(announcement("kambelin-mic-2", "mic-2.local.", mic_address(2))));
  sim.run_for(1s);
  EXPECT_TRUE(sim.resolve_now("kambelin-mic-2"));
  EXPECT_TRUE(sim.resolve_now("kambelin-mic-1"));
}

}  // namespace
}  // namespace kdtest
