// Malformed and hostile messages, written byte by byte. Each must be refused with the fault named,
// and leave the output empty.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "discovery/wire/message.hpp"
#include "packet_builder.hpp"

namespace discovery::wire {
namespace {

using namespace wiretest;

// `packet` goes to parse_message as it stands, `expected` is the exact error it must return, and
// `what` identifies the row when a check fails.
struct AttackCase {
  const char* what;
  Bytes packet;
  ParseError expected;
};

// A response with one answer: owner "x.local." (at 12), type, class IN, TTL 120, the rdata
// given with the RDLENGTH given.
Bytes answer_with(std::uint16_t type, std::uint16_t rdlength, const Bytes& rdata) {
  // A 12-byte header, 9 bytes of owner and 10 of fixed fields put the rdata at 31. `rdlength` is
  // written unchecked, so it can disagree with the rdata: 5 with {1, 2, 3, 4} claims one byte more
  // than the packet holds. The header counts one answer, so bytes a caller adds behind the result
  // belong to no record.
  return cat(
      {header(0x8400, 0, 1), name("x.local"), u16(type), u16(1), u32(120), u16(rdlength), rdata});
}
// Takes RDLENGTH from the real size, which leaves the rdata's content as the only fault, as with
// an A record of 3 bytes.
Bytes answer_with(std::uint16_t type, const Bytes& rdata) {
  return answer_with(type, static_cast<std::uint16_t>(rdata.size()), rdata);
}

std::vector<AttackCase> attack_cases() {
  // Six fixed bytes, port 80 last, without the target. In the row whose target overruns, the label
  // claims 3 bytes but RDLENGTH 8 covers only 'a'. The "bc" and zero behind it would complete the
  // name, so a check against the end of the packet instead of the rdata would miss the fault.
  const Bytes srv_fields = cat({u16(0), u16(0), u16(80)});
  Bytes oversized = header(0x8400, 0, 0);
  // One byte over the limit, behind a header with zero counts, so size is the only fault.
  oversized.resize(kMaxMessageSize + 1);
  // In the forward pointer row the first question takes 6 bytes from 12, so 18 is the start of a
  // valid name and only the direction is wrong.
  return {
      {"empty packet", {}, ParseError::truncated},
      {"header of 11 bytes", Bytes(11, 0), ParseError::truncated},
      {"more than 9000 bytes", oversized, ParseError::too_large},
      {"answer count 65535, one answer present",
       cat({header(0x8400, 0, 0xffff), record(name("x.local"), 1, {1, 2, 3, 4})}),
       ParseError::truncated},
      {"every count 65535, nothing present", header(0x8400, 0xffff, 0xffff, 0xffff, 0xffff),
       ParseError::truncated},
      {"name without its terminating zero", cat({header(0, 1, 0), labels("x.local")}),
       ParseError::truncated},
      {"label runs past the end", cat({header(0, 1, 0), {10}, text("abc")}), ParseError::truncated},
      {"pointer cut in half", cat({header(0, 1, 0), {0xc0}}), ParseError::truncated},
      // At 12 an opaque record whose rdata holds, at 23, a pointer to 25 and, at 25, a pointer
      // back to 23. The second record's name enters the loop from after it.
      {"two-pointer loop before the name",
       cat({header(0x8400, 0, 2),
            record(name(""), 99, cat({ptr(25), ptr(23)})),  // root at 12, rdata at 23
            record(ptr(25), 1, {1, 2, 3, 4})}),
       ParseError::bad_pointer},
      {"pointer to itself", cat({header(0, 1, 0), ptr(12), u16(1), u16(1)}),
       ParseError::bad_pointer},
      {"forward pointer",
       cat({header(0, 2, 0), question(ptr(18), 1), question(name("x.local"), 1)}),
       ParseError::bad_pointer},
      {"pointer into the header", cat({header(0, 1, 0), question(ptr(2), 1)}),
       ParseError::bad_pointer},
      {"label type 0x40", cat({header(0, 1, 0), {0x41, 'a', 0}, u16(1), u16(1)}),
       ParseError::bad_label_type},
      {"label type 0x80", cat({header(0, 1, 0), {0x81, 'a', 0}, u16(1), u16(1)}),
       ParseError::bad_label_type},
      {"label type 0x80 inside PTR rdata", answer_with(12, {0x81, 'a', 0}),
       ParseError::bad_label_type},
      {"RDLENGTH past the end", answer_with(1, 5, {1, 2, 3, 4}), ParseError::truncated},
      {"A of 3 bytes", answer_with(1, {1, 2, 3}), ParseError::bad_rdata},
      {"A of 5 bytes", answer_with(1, {1, 2, 3, 4, 5}), ParseError::bad_rdata},
      {"AAAA of 15 bytes", answer_with(28, Bytes(15, 1)), ParseError::bad_rdata},
      {"AAAA of 17 bytes", answer_with(28, Bytes(17, 1)), ParseError::bad_rdata},
      {"SRV of 6 bytes", answer_with(33, srv_fields), ParseError::bad_rdata},
      {"SRV target runs past its rdata",
       cat({answer_with(33, 8, cat({srv_fields, {3, 'a'}})), text("bc"), {0}}),
       ParseError::bad_rdata},
      {"SRV with a byte after its target", answer_with(33, cat({srv_fields, ptr(12), {0}})),
       ParseError::trailing_rdata},
      {"PTR with a byte after its target", answer_with(12, cat({name("y.local"), {0}})),
       ParseError::trailing_rdata},
      {"PTR rdata empty", answer_with(12, {}), ParseError::bad_rdata},
      {"TXT string overruns its rdata", answer_with(16, {5, 'a', 'b'}), ParseError::bad_rdata},
      {"TXT string overruns into the next record",
       cat({header(0x8400, 0, 2), record(name("x.local"), 16, {5, 'a'}),
            record(ptr(12), 1, {1, 2, 3, 4})}),
       ParseError::bad_rdata},
  };
}

TEST(AttackTest, RefusedWithTheFaultNamed) {
  for (const AttackCase& c : attack_cases()) {
    Message m;
    m.answers.emplace_back();  // must not survive the failure
    EXPECT_EQ(parse_message(c.packet, &m), c.expected) << c.what;
    // Catches both the record put in above and records decoded before the fault, such as the
    // complete first answer in the row that counts 65535.
    EXPECT_TRUE(m.answers.empty() && m.questions.empty()) << c.what;
  }
}

}  // namespace
}  // namespace discovery::wire
