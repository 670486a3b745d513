#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "avahi_packets.hpp"
#include "discovery/wire/message.hpp"
#include "packet_builder.hpp"

namespace discovery::wire {
namespace {

using namespace wiretest;

ResourceRecord rr(const char* owner, RrType type, Rdata data, std::uint32_t ttl, bool flush) {
  ResourceRecord r;
  r.name = Name::dotted(owner);
  r.type = type;
  r.cache_flush = flush;
  r.ttl = ttl;
  r.data = std::move(data);
  return r;
}

ParseError parse(const Bytes& bytes, Message* out) { return parse_message(bytes, out); }

TEST(ParseTest, DecodesAvahiAnnouncement) {
  Message m;
  ASSERT_EQ(parse_message(kAvahiAnnouncement, &m), ParseError::none);
  EXPECT_TRUE(m.header.is_response());
  EXPECT_EQ(m.header.flags, kFlagQr | kFlagAa);
  EXPECT_TRUE(m.questions.empty());
  const std::vector<ResourceRecord> expected = {
      rr("kambelin-test._http._tcp.local.", RrType::TXT,
         TxtData{{"mac=00:11:22:33:44:55", "serial=A1", "con_type=ethernet"}}, 4500, true),
      rr("_http._tcp.local.", RrType::PTR, PtrData{Name::dotted("kambelin-test._http._tcp.local.")},
         4500, false),
      // The SRV target is compressed: "vm" then a pointer to "local.".
      rr("kambelin-test._http._tcp.local.", RrType::SRV,
         SrvData{0, 0, 80, Name::dotted("vm.local.")}, 120, true),
      // The owner name of the address records points into the SRV rdata.
      rr("vm.local.", RrType::AAAA,
         AaaaData{{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0xec, 0xb8, 0xf4, 0xff, 0xfe, 0xaf, 0x40, 0xcf}},
         120, true),
      rr("vm.local.", RrType::A, AData{{169, 254, 10, 1}}, 120, true),
      rr("_services._dns-sd._udp.local.", RrType::PTR, PtrData{Name::dotted("_http._tcp.local.")},
         4500, false),
  };
  EXPECT_EQ(m.answers, expected);
  EXPECT_TRUE(m.authorities.empty());
  EXPECT_TRUE(m.additionals.empty());
}

TEST(ParseTest, DecodesAvahiProbe) {
  Message m;
  ASSERT_EQ(parse_message(kAvahiProbe, &m), ParseError::none);
  EXPECT_FALSE(m.header.is_response());
  ASSERT_EQ(m.questions.size(), 1u);
  EXPECT_EQ(m.questions[0].name, Name::dotted("kambelin-test._http._tcp.local."));
  EXPECT_EQ(m.questions[0].type, RrType::ANY);
  EXPECT_FALSE(m.questions[0].unicast_response);
  ASSERT_EQ(m.authorities.size(), 2u);
  EXPECT_EQ(m.authorities[0], rr("kambelin-test._http._tcp.local.", RrType::SRV,
                                 SrvData{0, 0, 80, Name::dotted("vm.local.")}, 120, false));
}

// Every strict prefix of a valid packet fails, and leaves nothing behind.
TEST(ParseTest, EveryTruncationFails) {
  const Bytes announcement(std::begin(kAvahiAnnouncement), std::end(kAvahiAnnouncement));
  const Bytes probe(std::begin(kAvahiProbe), std::end(kAvahiProbe));
  PacketBuilder all_sections;
  all_sections.add_question(question(name("a.local."), 1, 0x8001))
      .add_answer(record(name("_http._tcp.local."), 12, name("x._http._tcp.local.")))
      .add_authority(record(ptr(12), 28, Bytes(16, 1)))
      .add_additional(record(ptr(12), 47, Bytes{0xc0, 0x0c, 0, 1, 0x40}));
  for (const Bytes& packet : {announcement, probe, all_sections.bytes()}) {
    Message whole;
    ASSERT_EQ(parse(packet, &whole), ParseError::none);
    for (std::size_t length = 0; length < packet.size(); ++length) {
      Message m = whole;
      const Bytes prefix(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(length));
      EXPECT_NE(parse(prefix, &m), ParseError::none) << "prefix of " << length << " bytes";
      EXPECT_TRUE(m.questions.empty() && m.answers.empty() && m.authorities.empty() &&
                  m.additionals.empty())
          << length;
    }
  }
}

// A 255-octet name: three 63-byte labels and one of 61 bytes. Appending one byte breaks it.
TEST(ParseTest, NameAndLabelBoundaries) {
  const std::string l63(63, 'a');
  const std::string l61(61, 'b');
  const std::string l62(62, 'b');
  const std::string base = l63 + "." + l63 + "." + l63;
  struct Case {
    const char* what;
    Bytes packet;
    ParseError expected;
  };
  // Names reached through a pointer count the octets on both sides of the jump: the first
  // question holds the tail, the second its head and a pointer to that tail.
  auto split = [&](const std::string& last) {
    return PacketBuilder(0)
        .add_question(question(name(last + ".local"), 1))
        .add_question(question(cat({labels(base), ptr(12)}), 1))
        .bytes();
  };
  const Case cases[] = {
      {"label of 63 bytes", PacketBuilder(0).add_question(question(name(l63), 1)).bytes(),
       ParseError::none},
      // A length byte of 64 is label type 0x40.
      {"label of 64 bytes", PacketBuilder(0).add_question(question(name(l63 + "a"), 1)).bytes(),
       ParseError::bad_label_type},
      {"name of 255 octets",
       PacketBuilder(0).add_question(question(name(base + "." + l61), 1)).bytes(),
       ParseError::none},
      {"name of 256 octets",
       PacketBuilder(0).add_question(question(name(base + "." + l62), 1)).bytes(),
       ParseError::name_too_long},
      // "local" (6) + 1 + 192 + the last label: 55 bytes make 255 octets, 56 make 256.
      {"255 octets across a jump", split(std::string(55, 'c')), ParseError::none},
      {"256 octets across a jump", split(std::string(56, 'c')), ParseError::name_too_long},
  };
  for (const Case& c : cases) {
    Message m;
    EXPECT_EQ(parse(c.packet, &m), c.expected) << c.what;
  }
  Message m;
  ASSERT_EQ(parse(split(std::string(55, 'c')), &m), ParseError::none);
  EXPECT_EQ(m.questions[1].name.wire_length(), kMaxNameLength);
}

// A chain of pointers, each pointing to the one before it, inside an opaque rdata; a last record's
// owner name points to its end. The name is followed through 1 + links jumps.
Bytes pointer_chain(int links) {
  PacketBuilder b(0x8400);
  b.add_question(question(name("a"), 1));  // at 12: the name the chain ends on
  Bytes chain;
  const std::uint16_t first = static_cast<std::uint16_t>(b.offset() + 1 + 10);  // root + fields
  std::uint16_t previous = 12;
  for (int i = 0; i < links; ++i) {
    const Bytes p = ptr(previous);
    chain.insert(chain.end(), p.begin(), p.end());
    previous = static_cast<std::uint16_t>(first + 2 * i);
  }
  b.add_answer(record(name(""), 99, chain));
  b.add_answer(record(ptr(previous), 1, {1, 2, 3, 4}));
  return b.bytes();
}

TEST(ParseTest, JumpLimit) {
  Message m;
  ASSERT_EQ(parse(pointer_chain(kMaxCompressionJumps - 1), &m), ParseError::none);
  EXPECT_EQ(m.answers[1].name, Name::dotted("a."));
  EXPECT_EQ(parse(pointer_chain(kMaxCompressionJumps), &m), ParseError::too_many_jumps);
}

TEST(ParseTest, SizeLimit) {
  Bytes packet = header(0x8400, 0, 0);
  packet.resize(kMaxMessageSize);  // bytes after the last record are ignored
  Message m;
  EXPECT_EQ(parse(packet, &m), ParseError::none);
  packet.push_back(0);
  EXPECT_EQ(parse(packet, &m), ParseError::too_large);
}

TEST(ParseTest, TxtStrings) {
  struct Case {
    const char* what;
    Bytes rdata;
    std::vector<std::string> strings;
  };
  const Case cases[] = {
      {"empty rdata", {}, {}},
      {"one empty string", {0}, {}},
      {"empty string among others", {0, 1, 'a'}, {"", "a"}},
      {"key without value, key with empty value",
       cat({{4}, text("flag"), {2}, text("k=")}),
       {"flag", "k="}},
      {"binary bytes", {3, 0, 0xff, '='}, {std::string("\0\xff=", 3)}},
  };
  for (const Case& c : cases) {
    Message m;
    ASSERT_EQ(parse(PacketBuilder().add_answer(record(name("x.local"), 16, c.rdata)).bytes(), &m),
              ParseError::none)
        << c.what;
    EXPECT_EQ(std::get<TxtData>(m.answers[0].data).strings, c.strings) << c.what;
  }
}

// Questions in a response are parsed (the querier ignores them); the class top bits are split
// off; types we do not interpret keep their bytes, and names inside them are not followed.
TEST(ParseTest, ResponseWithQuestionsClassBitsAndOpaqueData) {
  const Bytes nsec = {0xc0, 0xff, 0x00, 0x04, 0x40, 0x00, 0x00, 0x08};  // pointer to nowhere
  const Bytes packet = PacketBuilder(0x8400)
                           .add_question(question(name("_http._tcp.local"), 12, 0x8001))
                           .add_answer(record(ptr(12), 12, cat({labels("x"), ptr(12)}), 4500))
                           .add_additional(record(name("x.local"), 47, nsec, 120, 0x8001))
                           .bytes();
  Message m;
  ASSERT_EQ(parse(packet, &m), ParseError::none);
  ASSERT_EQ(m.questions.size(), 1u);
  EXPECT_TRUE(m.questions[0].unicast_response);
  EXPECT_EQ(m.questions[0].qclass, kClassIn);
  EXPECT_EQ(m.answers[0], rr("_http._tcp.local.", RrType::PTR,
                             PtrData{Name::dotted("x._http._tcp.local.")}, 4500, false));
  ASSERT_EQ(m.additionals.size(), 1u);
  EXPECT_TRUE(m.additionals[0].cache_flush);
  EXPECT_EQ(m.additionals[0].rrclass, kClassIn);
  EXPECT_EQ(std::get<OpaqueData>(m.additionals[0].data).bytes,
            std::string(nsec.begin(), nsec.end()));
}

// Parsing into a Message that held another message reuses its storage; what comes out must be
// exactly what a fresh parse gives, with nothing left over from before.
TEST(ParseTest, ReusedMessageHoldsOnlyTheNewContent) {
  const Bytes announcement(std::begin(kAvahiAnnouncement), std::end(kAvahiAnnouncement));
  const Bytes probe(std::begin(kAvahiProbe), std::end(kAvahiProbe));
  const Bytes fewer_strings =
      PacketBuilder()
          .add_answer(record(name("kambelin-test._http._tcp.local"), 16, {1, 'a'}))
          .add_answer(record(name("vm.local"), 33, cat({u16(0), u16(0), u16(80), name("vm")})))
          .bytes();
  const Bytes packets[] = {announcement, probe, fewer_strings, announcement, fewer_strings};
  Message reused;
  for (const Bytes& packet : packets) {
    Message fresh;
    ASSERT_EQ(parse(packet, &fresh), ParseError::none);
    ASSERT_EQ(parse(packet, &reused), ParseError::none);
    EXPECT_EQ(reused.questions, fresh.questions);
    EXPECT_EQ(reused.answers, fresh.answers);
    EXPECT_EQ(reused.authorities, fresh.authorities);
    EXPECT_EQ(reused.additionals, fresh.additionals);
  }
}

}  // namespace
}  // namespace discovery::wire
