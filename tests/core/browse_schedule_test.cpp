// The browse questions' schedule: when the querier asks, from the browse on.
#include <gtest/gtest.h>

#include "sim.hpp"

namespace kdtest {
namespace {

TEST(BrowseSchedule, FirstQueryComesTwentyToOneHundredTwentyMsAfterBrowse) {
  for (std::uint64_t seed = 0; seed < 40; ++seed) {
    discovery::core::QuerierConfig config;
    config.seed = seed;
    Sim sim(config);
    sim.browse();
    // The second query comes no sooner than 1 s after the first, so a 300 ms run past the 120 ms
    // bound holds exactly one.
    sim.run_for(300ms);
    const auto queries = browse_queries(sim);
    ASSERT_EQ(queries.size(), 1u) << "seed " << seed;
    const Duration delay = queries[0]->at - sim.start();
    EXPECT_GE(delay, 20ms);
    EXPECT_LE(delay, 120ms);
    EXPECT_TRUE(queries[0]->message.answers.empty());
    EXPECT_FALSE(queries[0]->message.header.is_response());
    EXPECT_EQ(queries[0]->transmit.destination, std::nullopt);  // to the group
    EXPECT_EQ(queries[0]->transmit.destination_port, 5353);
  }
}

TEST(BrowseSchedule, IntervalsDoubleFromOneSecondAndStopAtOneHour) {
  Sim sim;
  sim.browse();
  sim.run_for(5h);
  const auto queries = browse_queries(sim);
  // Fourteen queries make thirteen intervals: twelve doubling from 1 s to 2048 s, then the first
  // one held at 1 h.
  ASSERT_GE(queries.size(), 14u);
  Duration expected = 1s;
  for (std::size_t i = 1; i < queries.size(); ++i) {
    const Duration interval = queries[i]->at - queries[i - 1]->at;
    EXPECT_EQ(interval, expected) << "interval " << i;
    // 2048 s doubled would be 4096 s, so the cap sets 3600 s from there on.
    expected = std::min<Duration>(expected * 2, 1h);
  }
  EXPECT_EQ(queries.back()->at - queries[queries.size() - 2]->at, 1h);
}

TEST(BrowseSchedule, OnePacketPerInterfaceAndUsableFamily) {
  Interface v4_only = eth1();
  v4_only.has_v6 = false;
  Interface none = eth1();
  none.index = 3;
  none.has_v4 = none.has_v6 = false;
  Sim sim({}, {eth0(), v4_only, none});
  sim.browse();
  sim.run_for(500ms);
  std::vector<std::pair<std::uint32_t, discovery::core::Family>> sent;
  for (const Sent& s : sim.sent) {
    sent.emplace_back(s.transmit.interface, s.transmit.family);
  }
  using discovery::core::Family;
  // Comparing whole vectors also fixes the order and rules out extra packets: nothing for
  // interface 3, which has neither family.
  EXPECT_EQ(sent, (std::vector<std::pair<std::uint32_t, Family>>{
                      {1, Family::v4}, {1, Family::v6}, {2, Family::v4}}));
}

TEST(BrowseSchedule, QuestionsDueWithinAHundredMsShareOnePacket) {
  Sim sim;
  sim.browse(kType);
  // No time is run between the two browses, so first questions due 20 to 120 ms later lie at most
  // 100 ms apart.
  sim.browse("_printer._tcp.local.");
  sim.run_for(3s);
  const auto queries = browse_queries(sim);
  ASSERT_FALSE(queries.empty());
  for (const Sent* s : queries) {
    EXPECT_TRUE(s->asks("_printer._tcp.local.", kPtr));
    EXPECT_EQ(s->message.questions.size(), 2u);
  }
}

// Other questions (here: new instances being resolved, all the time) never pull a browse query
// forward: the first two are at least 1 s apart and each interval at least doubles.
TEST(BrowseSchedule, BrowseQueriesNeverLeaveEarly) {
  for (std::uint64_t seed = 1; seed <= 5; ++seed) {
    discovery::core::QuerierConfig config;
    config.seed = seed;
    Sim sim(config);
    sim.browse();
    for (int i = 0; i < 400; ++i) {
      // New instances arrive every 25 ms over the first 10 s, while the browse intervals are still
      // short.
      sim.deliver_at(sim.start() + 25ms * i, response({ptr(numbered("new-", i))}));
    }
    sim.run_for(40s);
    const auto queries = browse_queries(sim);
    // With exact doubling, queries fall 0, 1, 3, 7, 15 and 31 s after the first; asking for five
    // leaves room for longer intervals.
    ASSERT_GE(queries.size(), 5u);
    // Half of the 1 s minimum, so the loop's doubling check also covers the first interval.
    Duration previous = 500ms;
    for (std::size_t i = 1; i < queries.size(); ++i) {
      const Duration interval = queries[i]->at - queries[i - 1]->at;
      EXPECT_GE(interval, 2 * previous) << "seed " << seed << ", query " << i;
      // The measured interval sets the next bound: after 1.1 s, the next must be at least 2.2 s.
      previous = interval;
    }
  }
}

}  // namespace
}  // namespace kdtest
