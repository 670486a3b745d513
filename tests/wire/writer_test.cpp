/*
 * Checks that messages written in wire form parse back to equal values, and that items the writer
 * turns down leave no trace in the output. Small builders make records and a sample response,
 * which the tests pass either to build_message in one go or to a MessageWriter item by item. The
 * bytes then go through parse_message, and the result is compared with what was accepted. The size
 * limit, name compression, section order and reuse of a writer after finish() are each exercised
 * this way.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "discovery/wire/message.hpp"

namespace discovery::wire {
namespace {

// Does not check that data matches type; RefusesInconsistentItems relies on this to build a
// mismatched record.
ResourceRecord rr(const std::string& owner, RrType type, Rdata data, bool flush = true) {
  ResourceRecord r;
  r.name = Name::dotted(owner);
  r.type = type;
  r.cache_flush = flush;
  r.ttl = 120;
  r.data = std::move(data);
  return r;
}

// A response describing `count` instances, names differing in case from the browsed type.
Message announcement(int count) {
  Message m;
  m.header.flags = kFlagQr | kFlagAa;
  Question q;
  q.name = Name::dotted("_http._TCP.local.");
  q.type = RrType::PTR;
  q.unicast_response = true;
  m.questions.push_back(q);
  // Each pass adds three answers and two additionals, so a count of 5 gives 15 answers and, with
  // the record after the loop, 11 additionals.
  for (int i = 0; i < count; ++i) {
    const std::string instance = "Mic " + std::to_string(i) + "._http._tcp.local.";
    const std::string host = "mic-" + std::to_string(i) + ".local.";
    // The owner name is shared by all instances, so cache_flush is off: in mDNS a set bit would
    // tell receivers to drop the other holders' records.
    m.answers.push_back(
        rr("_http._tcp.local.", RrType::PTR, PtrData{Name::dotted(instance)}, false));
    m.answers.push_back(rr(instance, RrType::SRV, SrvData{0, 0, 80, Name::dotted(host)}));
    m.answers.push_back(rr(instance, RrType::TXT, TxtData{{"mac=00:11:22:33:44:55", "serial=A1"}}));
    m.additionals.push_back(
        rr(host, RrType::A, AData{{169, 254, 1, static_cast<std::uint8_t>(i)}}));
    m.additionals.push_back(rr(host, RrType::AAAA, AaaaData{{0xfe, 0x80, 15, 1}}));
  }
  // The explicit length 5 is needed because the third byte is zero; without it the string would
  // end after two bytes.
  m.additionals.push_back(rr("mic-0.local.", static_cast<RrType>(47),
                             OpaqueData{std::string("\xc0\x0c\x00\x01\x40", 5)}));
  return m;
}

// Size the message would have if every name were written in full, as a baseline for compression. A
// question adds 4 bytes for type and class; a record adds 10 for type, class, TTL and data length.
std::size_t uncompressed_size(const Message& m) {
  std::size_t size = kHeaderSize;
  for (const Question& q : m.questions) {
    size += q.name.wire_length() + 4;
  }
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
    for (const ResourceRecord& r : *section) {
      size += r.name.wire_length() + 10;
      if (const auto* ptr = std::get_if<PtrData>(&r.data)) {
        size += ptr->target.wire_length();
      } else if (const auto* srv = std::get_if<SrvData>(&r.data)) {
        size += 6 + srv->target.wire_length();
      } else if (const auto* txt = std::get_if<TxtData>(&r.data)) {
        // Each string carries a one-byte length: the two strings in announcement() take 22 + 10 =
        // 32 bytes.
        for (const std::string& s : txt->strings) {
          size += 1 + s.size();
        }
      } else if (std::holds_alternative<AData>(r.data)) {
        size += 4;
      } else if (std::holds_alternative<AaaaData>(r.data)) {
        size += 16;
      } else {
        size += std::get<OpaqueData>(r.data).bytes.size();
      }
    }
  }
  return size;
}

void expect_same(const Message& a, const Message& b) {
  EXPECT_EQ(a.header.id, b.header.id);
  EXPECT_EQ(a.header.flags, b.header.flags);
  EXPECT_EQ(a.questions, b.questions);
  EXPECT_EQ(a.answers, b.answers);
  EXPECT_EQ(a.authorities, b.authorities);
  EXPECT_EQ(a.additionals, b.additionals);
}

TEST(WriterTest, RoundTripCompresses) {
  const Message original = announcement(5);
  const std::vector<std::uint8_t> bytes = build_message(original);
  ASSERT_FALSE(bytes.empty());
  // Multiplies before dividing, so integer division does not round the fraction down to zero.
  EXPECT_LT(bytes.size(), uncompressed_size(original) * 2 / 3);
  Message parsed;
  ASSERT_EQ(parse_message(bytes, &parsed), ParseError::none);
  expect_same(parsed, original);
  // Compression only reuses identical bytes, so every name keeps its case.
  EXPECT_EQ(parsed.questions[0].name.to_dotted(), "_http._TCP.local.");
  EXPECT_EQ(std::get<PtrData>(parsed.answers[0].data).target.to_dotted(),
            "Mic 0._http._tcp.local.");
}

TEST(WriterTest, RefusesWhatDoesNotFitAndAddsNothing) {
  const Message source = announcement(20);
  MessageWriter writer(300);
  std::vector<ResourceRecord> accepted;
  bool refused = false;
  // Goes on after a refusal, since a later, smaller record may still fit; accepted can therefore
  // have gaps relative to source.answers.
  for (const ResourceRecord& r : source.answers) {
    const std::size_t before = writer.size();
    if (writer.add_answer(r)) {
      accepted.push_back(r);
    } else {
      refused = true;
      EXPECT_EQ(writer.size(), before);
    }
  }
  // Without at least one refusal the size checks in the loop would never have run.
  ASSERT_TRUE(refused);
  EXPECT_LE(writer.size(), 300u);
  const std::vector<std::uint8_t> bytes = writer.finish();
  EXPECT_LE(bytes.size(), 300u);
  Message parsed;
  ASSERT_EQ(parse_message(bytes, &parsed), ParseError::none);
  EXPECT_EQ(parsed.answers, accepted);
  // Too large for a whole message: build_message gives nothing.
  EXPECT_TRUE(build_message(announcement(100)).empty());
}

TEST(WriterTest, RefusedRecordLeavesNoNameToPointAt) {
  MessageWriter writer(100);
  // The text alone needs 101 bytes with its length byte, over the limit of 100. Both records share
  // an owner, so an offset remembered from the refused one would make the second name point at
  // bytes that were never kept.
  const ResourceRecord big = rr("host.local.", RrType::TXT, TxtData{{std::string(100, 'x')}});
  const ResourceRecord small = rr("host.local.", RrType::A, AData{{1, 2, 3, 4}});
  ASSERT_FALSE(writer.add_answer(big));
  ASSERT_TRUE(writer.add_answer(small));
  Message parsed;
  ASSERT_EQ(parse_message(writer.finish(), &parsed), ParseError::none);
  ASSERT_EQ(parsed.answers.size(), 1u);
  EXPECT_EQ(parsed.answers[0], small);
}

TEST(WriterTest, ResetAfterFinish) {
  MessageWriter writer;
  const ResourceRecord a = rr("mic-0.local.", RrType::A, AData{{1, 2, 3, 4}});
  // Pushes the name of a to offset 39 in the first message. The second message is only 39 bytes
  // long, so a stale offset would point past its end.
  ASSERT_TRUE(writer.add_answer(rr("other.local.", RrType::A, AData{{9, 9, 9, 9}})));
  ASSERT_TRUE(writer.add_answer(a));
  writer.finish();
  EXPECT_TRUE(writer.empty());
  // The second message must not point at names of the first.
  ASSERT_TRUE(writer.add_answer(a));
  Message parsed;
  ASSERT_EQ(parse_message(writer.finish(), &parsed), ParseError::none);
  ASSERT_EQ(parsed.answers.size(), 1u);
  EXPECT_EQ(parsed.answers[0], a);
}

TEST(WriterTest, RefusesInconsistentItems) {
  MessageWriter writer;
  EXPECT_FALSE(writer.add_answer(rr("x.local.", RrType::A, PtrData{Name::dotted("y.local.")})));
  // A length byte can hold at most 255, so 256 characters cannot be one string.
  EXPECT_FALSE(writer.add_answer(rr("x.local.", RrType::TXT, TxtData{{std::string(256, 'a')}})));
  EXPECT_TRUE(writer.empty());
  // Writing an additional closes the earlier sections, which the next two refusals depend on.
  ASSERT_TRUE(writer.add_additional(rr("x.local.", RrType::A, AData{})));
  Question q;
  q.name = Name::dotted("x.local.");
  EXPECT_FALSE(writer.add_question(q));  // sections go in order
  EXPECT_FALSE(writer.add_answer(rr("x.local.", RrType::A, AData{})));
  // An empty TXT goes out as one empty string, which reads back as no strings.
  EXPECT_TRUE(writer.add_additional(rr("x.local.", RrType::TXT, TxtData{})));
  Message parsed;
  ASSERT_EQ(parse_message(writer.finish(), &parsed), ParseError::none);
  EXPECT_EQ(parsed.additionals.size(), 2u);
  EXPECT_TRUE(std::get<TxtData>(parsed.additionals[1].data).strings.empty());
}

}  // namespace
}  // namespace discovery::wire
