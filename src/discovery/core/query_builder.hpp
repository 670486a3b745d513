#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "discovery/core/known_answers.hpp"
#include "discovery/core/link.hpp"
#include "discovery/core/one_shot.hpp"
#include "discovery/core/question_list.hpp"
#include "discovery/wire/message.hpp"

namespace discovery::core {

// Builds the query packets for one interface: the questions, then the known answers (RFC 6762
// §7.1). What does not fit kMaxQueryPayload goes on in further packets; every packet but the last
// of a known-answer run has the TC bit set (§7.2). Questions that overflow start a new packet; PTR
// questions (the ones known answers are listed for) come last, right before their answers.
std::vector<std::vector<std::uint8_t>> build_queries(
    std::span<const wire::Question> questions,
    std::span<const wire::ResourceRecord* const> known_answers);

// One query packet for a link, and the families it goes out on.
struct QueryPacket {
  std::vector<std::uint8_t> bytes;
  bool v4 = false;
  bool v6 = false;
};

// build_queries over these questions and known answers, each packet for families v4 and v6.
std::vector<QueryPacket> packets_with(const QuestionList& questions,
                                      const std::vector<wire::ResourceRecord>& known, bool v4,
                                      bool v6);

// The questions asked on one link at once: the browse questions of each family (which differ
// where one family polls, or where another host has just asked one for us), and the others
// (record refreshes, resolution), asked on both; of those, the ones in `alone` each in a packet
// of its own (for responders that answer only a query's first question, or only queries of one
// question), the first kMaxAlonePackets of them: any more go with `both`.
struct LinkQuestions {
  QuestionList v4;
  QuestionList v6;
  QuestionList both;
  QuestionList alone;
};
inline constexpr std::size_t kMaxAlonePackets = 8;

// The packets asking `questions` on the link's usable families among v4 and v6, with the known
// answers of its cache (none on a one-shot family: a responder would not answer them); a packet
// serves both families when they query alike.
template <typename WantedAgain>
std::vector<QueryPacket> link_queries(const Link& link, const QuestionList& questions, bool v4,
                                      bool v6, OneShotFamilies one_shot, TimePoint now,
                                      const WantedAgain& wanted_again) {
  v4 = v4 && link.info.has_v4;
  v6 = v6 && link.info.has_v6;
  if (questions.empty() || (!v4 && !v6)) {
    return {};
  }
  if (v4 && v6 && one_shot.v4 != one_shot.v6) {
    std::vector<QueryPacket> out =
        link_queries(link, questions, true, false, one_shot, now, wanted_again);
    for (QueryPacket& p : link_queries(link, questions, false, true, one_shot, now, wanted_again)) {
      out.push_back(std::move(p));
    }
    return out;
  }
  std::vector<wire::ResourceRecord> known;
  if (!one_shot.on(v4 ? Family::v4 : Family::v6)) {
    known = known_answers(link.cache, questions, now, wanted_again);
  }
  return packets_with(questions, known, v4, v6);
}

// The same for what is due on a link: one set of packets when both families ask the same browse
// questions, one per family otherwise.
template <typename WantedAgain>
std::vector<QueryPacket> link_queries(const Link& link, LinkQuestions questions,
                                      OneShotFamilies one_shot, TimePoint now,
                                      const WantedAgain& wanted_again) {
  std::vector<QueryPacket> alone;
  std::size_t alone_packets = 0;
  for (const wire::Question& q : questions.alone.list()) {
    if (alone_packets == kMaxAlonePackets) {
      questions.both.add(q.name, q.type);
      continue;
    }
    QuestionList one;
    one.add(q.name, q.type);
    for (QueryPacket& p : link_queries(link, one, true, true, one_shot, now, wanted_again)) {
      alone.push_back(std::move(p));
    }
    ++alone_packets;
  }
  std::vector<QueryPacket> out;
  if (questions.v4.list() == questions.v6.list()) {
    questions.v4.add_all(questions.both);
    out = link_queries(link, questions.v4, true, true, one_shot, now, wanted_again);
  } else {
    questions.v4.add_all(questions.both);
    questions.v6.add_all(questions.both);
    out = link_queries(link, questions.v4, true, false, one_shot, now, wanted_again);
    for (QueryPacket& p :
         link_queries(link, questions.v6, false, true, one_shot, now, wanted_again)) {
      out.push_back(std::move(p));
    }
  }
  for (QueryPacket& p : alone) {
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace discovery::core
