// Wire codec fuzz target: any bytes must parse or be refused without a fault; what parses must
// survive a rebuild and a second parse unchanged, names byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "discovery/wire/message.hpp"

namespace {

using discovery::wire::Message;
using discovery::wire::MessageWriter;
using discovery::wire::ParseError;
using discovery::wire::PtrData;
using discovery::wire::Question;
using discovery::wire::ResourceRecord;
using discovery::wire::SrvData;

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

// Record equality compares names case-insensitively; a rebuild must also keep their bytes.
void check_exact(const std::vector<ResourceRecord>& a, const std::vector<ResourceRecord>& b) {
  check(a == b);
  for (std::size_t i = 0; i < a.size(); ++i) {
    check(a[i].name.labels_wire() == b[i].name.labels_wire());
    if (const auto* ptr = std::get_if<PtrData>(&a[i].data)) {
      check(ptr->target.labels_wire() == std::get<PtrData>(b[i].data).target.labels_wire());
    } else if (const auto* srv = std::get_if<SrvData>(&a[i].data)) {
      check(srv->target.labels_wire() == std::get<SrvData>(b[i].data).target.labels_wire());
    }
  }
}

// Writes what fits of `message` into a writer of `max_size` bytes, item by item: whatever is
// refused, the result must parse to exactly the accepted items, within the size.
void check_limited_writer(const Message& message, std::size_t max_size) {
  MessageWriter writer(max_size);
  writer.set_header(message.header);
  Message accepted;
  for (const Question& question : message.questions) {
    if (writer.add_question(question)) {
      accepted.questions.push_back(question);
    }
  }
  for (const ResourceRecord& record : message.answers) {
    if (writer.add_answer(record)) {
      accepted.answers.push_back(record);
    }
  }
  for (const ResourceRecord& record : message.additionals) {
    if (writer.add_additional(record)) {
      accepted.additionals.push_back(record);
    }
  }
  const std::vector<std::uint8_t> bytes = writer.finish();
  check(bytes.size() <= max_size);
  Message parsed;
  check(discovery::wire::parse_message(bytes, &parsed) == ParseError::none);
  check(parsed.questions == accepted.questions);
  check_exact(parsed.answers, accepted.answers);
  check(parsed.authorities.empty());
  check_exact(parsed.additionals, accepted.additionals);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Message first;
  if (discovery::wire::parse_message(std::span(data, size), &first) != ParseError::none) {
    check(first.questions.empty() && first.answers.empty() && first.authorities.empty() &&
          first.additionals.empty());
    return 0;
  }
  const std::vector<std::uint8_t> rebuilt = discovery::wire::build_message(first);
  if (rebuilt.empty()) {
    // Our compression can come out larger than the sender's (it may point into opaque rdata);
    // then the message may not fit the size limit.
    return 0;
  }
  Message second;
  check(discovery::wire::parse_message(rebuilt, &second) == ParseError::none);
  check(second.header.id == first.header.id && second.header.flags == first.header.flags);
  check(second.questions == first.questions);
  for (std::size_t i = 0; i < first.questions.size(); ++i) {
    check(first.questions[i].name.labels_wire() == second.questions[i].name.labels_wire());
  }
  check_exact(first.answers, second.answers);
  check_exact(first.authorities, second.authorities);
  check_exact(first.additionals, second.additionals);
  check(discovery::wire::build_message(second) == rebuilt);
  // A size limit taken from the input's first byte, so the fuzzer can steer it.
  check_limited_writer(first, discovery::wire::kHeaderSize + std::size_t{data[0]} * 4);
  return 0;
}
