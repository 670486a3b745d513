#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "discovery/wire/message.hpp"

namespace discovery::core {

// Builds the query packets for one interface: the questions, then the known answers (RFC 6762
// §7.1). What does not fit kMaxQueryPayload goes on in further packets; every packet but the last
// of a known-answer run has the TC bit set (§7.2). Questions that overflow start a new packet; PTR
// questions (the ones known answers are listed for) come last, right before their answers.
std::vector<std::vector<std::uint8_t>> build_queries(
    std::span<const wire::Question> questions,
    std::span<const wire::ResourceRecord* const> known_answers);

}  // namespace discovery::core
