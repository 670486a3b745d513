// Query packets for a link and its families, with known-answer lists split at the payload limit.
#include "discovery/core/query_builder.hpp"

#include <algorithm>

namespace discovery::core {

std::vector<std::vector<std::uint8_t>> build_queries(
    std::span<const wire::Question> questions,
    std::span<const wire::ResourceRecord* const> known_answers) {
  std::vector<std::vector<std::uint8_t>> packets;
  wire::MessageWriter writer(wire::kMaxQueryPayload);
  auto finish = [&](bool more_known_answers) {
    if (more_known_answers) {
      writer.set_header(wire::Header{0, wire::kFlagTc});
    }
    packets.push_back(writer.finish());
  };
  // Questions that have known answers go last, so that their answers follow them directly.
  std::vector<const wire::Question*> ordered;
  for (const wire::Question& q : questions) {
    ordered.push_back(&q);
  }
  std::stable_partition(ordered.begin(), ordered.end(),
                        [](const wire::Question* q) { return q->type != wire::RrType::PTR; });
  for (const wire::Question* question : ordered) {
    const wire::Question& q = *question;
    if (writer.add_question(q)) {
      continue;
    }
    if (!writer.empty()) {
      finish(false);
      writer.add_question(q);  // a single question always fits an empty packet
    }
  }
  for (const wire::ResourceRecord* rr : known_answers) {
    if (writer.add_answer(*rr)) {
      continue;
    }
    if (!writer.empty()) {
      finish(true);
      writer.add_answer(*rr);  // dropped only if it cannot fit even alone
    }
  }
  if (!writer.empty()) {
    finish(false);
  }
  return packets;
}

std::vector<QueryPacket> packets_with(const QuestionList& questions,
                                      const std::vector<wire::ResourceRecord>& known, bool v4,
                                      bool v6) {
  std::vector<const wire::ResourceRecord*> listed;
  listed.reserve(known.size());
  for (const wire::ResourceRecord& rr : known) {
    listed.push_back(&rr);
  }
  std::vector<QueryPacket> out;
  for (std::vector<std::uint8_t>& bytes : build_queries(questions.list(), listed)) {
    out.push_back(QueryPacket{std::move(bytes), v4, v6});
  }
  return out;
}

}  // namespace discovery::core
