// What a link's query packets carry: known answers, and the TC bit when they do not fit.
#include <algorithm>

#include <gtest/gtest.h>

#include "sim.hpp"

namespace kdtest {
namespace {

// A resolved device whose PTR has this TTL (its other records live long enough not to matter).
std::vector<wire::ResourceRecord> resolved_device(const std::string& label, std::uint32_t ptr_ttl) {
  const std::string host = label + ".local.";
  return {ptr(label, ptr_ttl), srv(label, host, 80, 4500), txt(label, {"mac=1"}),
          a(host, {169, 254, 7, 7}, 4500)};
}

TEST(QueryBuilder, KnownAnswersListedOnlyWhileOverHalfTheirTtl) {
  Sim sim;
  sim.browse();
  sim.run_for(500ms);
  const TimePoint arrival = sim.now();
  std::vector<wire::ResourceRecord> records;
  for (const auto& [label, ttl] : {std::pair{"one", 100}, {"two", 100}, {"three", 4500}}) {
    const auto device = resolved_device(label, ttl);
    records.insert(records.end(), device.begin(), device.end());
  }
  sim.deliver(response(records));
  sim.run_for(200s);
  int with = 0;
  int without = 0;
  for (const Sent* s : browse_queries(sim)) {
    if (s->at < arrival) {
      continue;
    }
    const auto& known = s->message.answers;
    const bool long_lived_listed =
        std::any_of(known.begin(), known.end(), [](const wire::ResourceRecord& rr) {
          return std::get<wire::PtrData>(rr.data).target.first_label() == "three";
        });
    EXPECT_TRUE(long_lived_listed);
    const std::size_t short_lived = known.size() - 1;
    if (s->at - arrival < 50s) {
      EXPECT_EQ(short_lived, 2u) << "at " << (s->at - arrival).count();
      ++with;
    } else {
      EXPECT_EQ(short_lived, 0u) << "at " << (s->at - arrival).count();
      ++without;
    }
    for (const auto& rr : known) {  // with the TTL that remains, over half the original
      EXPECT_EQ(rr.type, kPtr);
      const auto original = rr.ttl > 100 ? 4500 : 100;
      const auto remaining =
          original - std::chrono::duration_cast<std::chrono::seconds>(s->at - arrival).count();
      EXPECT_NEAR(rr.ttl, remaining, 1);
      EXPECT_GT(rr.ttl * 2, static_cast<std::uint32_t>(original));
    }
  }
  EXPECT_GT(with, 2);
  EXPECT_GT(without, 0);  // the 64 s query and the 80 % maintenance ones
}

TEST(QueryBuilder, KnownAnswersThatDoNotFitGoOnWithTheTcBit) {
  Sim sim;
  sim.browse();
  sim.run_for(500ms);
  constexpr int kInstances = 120;
  std::vector<wire::ResourceRecord> batch;
  for (int i = 0; i < kInstances; ++i) {
    const auto device = resolved_device(std::string(50, 'x') + std::to_string(1000 + i), 4500);
    batch.insert(batch.end(), device.begin(), device.end());
    if (batch.size() == 40) {
      sim.deliver(response(batch));
      batch.clear();
    }
  }
  sim.sent.clear();
  sim.run_for(1500ms);
  // The browse query and the packets that carry on its known answers (the instances' own
  // resolution questions may come before it, in packets of their own).
  std::vector<const Sent*> run;
  for (const Sent& s : sim.sent) {
    if (s.transmit.interface != 1 || s.transmit.family != discovery::core::Family::v4) {
      continue;
    }
    if (run.empty() ? s.asks(kType, kPtr) : run.back()->message.header.truncated()) {
      run.push_back(&s);
    }
  }
  ASSERT_GE(run.size(), 3u);
  std::size_t listed = 0;
  for (std::size_t i = 0; i < run.size(); ++i) {
    EXPECT_LE(run[i]->transmit.bytes.size(), wire::kMaxQueryPayload);
    EXPECT_EQ(run[i]->message.header.truncated(), i + 1 < run.size()) << "packet " << i;
    if (i > 0) {
      EXPECT_TRUE(run[i]->message.questions.empty());
    }
    listed += run[i]->message.answers.size();
  }
  EXPECT_EQ(listed, static_cast<std::size_t>(kInstances));
}

}  // namespace
}  // namespace kdtest
