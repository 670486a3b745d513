#include "discovery/wire/name.hpp"

#include <string>

#include <gtest/gtest.h>

namespace discovery::wire {
namespace {

// Labels of 63 bytes ("a" repeated) joined with a last label of `last` bytes: wire octets are
// 3 * 64 + (last + 1) + 1.
std::string long_name(std::size_t last) {
  // `last` of 61 gives 192 + 62 + 1 = 255 octets. It must be 1 to 63, or the last label is itself
  // invalid and hides the length check.
  const std::string label63(63, 'a');
  return label63 + "." + label63 + "." + label63 + "." + std::string(last, 'b') + ".";
}

TEST(NameTest, FromDottedLimits) {
  struct Case {
    const char* what;
    std::string text;
    bool ok;
    std::size_t labels;
  };
  const Case cases[] = {
      {"service type", "_http._tcp.local.", true, 3},
      {"no trailing dot", "_http._tcp.local", true, 3},
      {"root", ".", true, 0},
      {"empty text is the root", "", true, 0},
      {"empty label in the middle", "a..local.", false, 0},
      {"leading dot", ".local.", false, 0},
      {"label of 63 bytes", std::string(63, 'x') + ".local.", true, 2},
      {"label of 64 bytes", std::string(64, 'x') + ".local.", false, 0},
      {"name of 255 octets", long_name(61), true, 4},
      {"name of 256 octets", long_name(62), false, 0},
  };
  for (const Case& c : cases) {
    // Starts with two labels, so a failure that left the old name in place would not give the
    // expected count of 0.
    Name name = Name::dotted("stale.local.");
    EXPECT_EQ(Name::from_dotted(c.text, &name), c.ok) << c.what;
    EXPECT_EQ(name.label_count(), c.labels) << c.what;
    // Skipping the root also keeps back() off the empty text.
    if (c.ok && c.labels > 0) {
      EXPECT_EQ(name.to_dotted(), c.text.back() == '.' ? c.text : c.text + ".") << c.what;
    }
  }
  EXPECT_EQ(Name::dotted(long_name(61)).wire_length(), kMaxNameLength);
}

TEST(NameTest, ComparesCaseInsensitivelyAndKeepsCase) {
  const Name upper = Name::dotted("Kambelin-Test._HTTP._tcp.Local.");
  const Name lower = Name::dotted("kambelin-test._http._tcp.local.");
  EXPECT_EQ(upper, lower);
  EXPECT_EQ(upper.hash(7), lower.hash(7));
  EXPECT_EQ(upper.to_dotted(), "Kambelin-Test._HTTP._tcp.Local.");
  // Same letters, different label boundaries.
  EXPECT_FALSE(Name::dotted("ab.c.") == Name::dotted("a.bc."));
  // Case folding is ASCII only: bytes above 0x7F compare exactly.
  EXPECT_FALSE(Name::dotted("\xC3\x89.local.") == Name::dotted("\xC3\xA9.local."));
  EXPECT_FALSE(Name::dotted("a.local.") == Name::dotted("a.local.x."));
}

TEST(NameTest, LabelsMayHoldDots) {
  Name instance;
  // append_label takes its text as one label, so the dot in "2.1" does not split it.
  ASSERT_TRUE(instance.append_label("Mic 2.1 (Hall)"));
  ASSERT_TRUE(instance.append(Name::dotted("_http._tcp.local.")));
  EXPECT_EQ(instance.first_label(), "Mic 2.1 (Hall)");
  EXPECT_EQ(instance.parent(), Name::dotted("_http._tcp.local."));
  EXPECT_EQ(instance.to_dotted(), "Mic 2.1 (Hall)._http._tcp.local.");
  EXPECT_EQ(instance.label_count(), 4u);
}

TEST(NameTest, AppendRespectsLimits) {
  Name name = Name::dotted(long_name(60));  // 254 octets
  // A label costs its size plus a length byte, so even one character takes 254 to 256.
  EXPECT_FALSE(name.append_label("x"));     // would be 256
  EXPECT_FALSE(name.append_label(""));
  EXPECT_FALSE(Name().append_label(std::string(64, 'x')));
  EXPECT_FALSE(name.append(Name::dotted("x.")));
  EXPECT_EQ(name.wire_length(), 254u);
}

TEST(NameTest, FromLabelsWireRejectsMalformedLabels) {
  struct Case {
    const char* what;
    std::string wire;
    bool ok;
  };
  // The literals are split after the hex escape because "\x01a" would read as the single byte
  // 0x1a. The explicit size 3 keeps the embedded zero. The last row supplies all 64 bytes, so its
  // length byte is the only fault.
  const Case cases[] = {
      {"two labels",
       std::string("\x01"
                   "a\x05local"),
       true},
      {"root", "", true},
      {"zero-length label",
       std::string("\x01"
                   "a\x00",
                   3),
       false},
      {"label overruns",
       std::string("\x05"
                   "abc"),
       false},
      {"length byte over 63", std::string("\x40") + std::string(64, 'a'), false},
  };
  for (const Case& c : cases) {
    Name name = Name::dotted("stale.");
    EXPECT_EQ(Name::from_labels_wire(c.wire, &name), c.ok) << c.what;
    EXPECT_EQ(name.labels_wire(), c.ok ? c.wire : "") << c.what;
  }
}

}  // namespace
}  // namespace discovery::wire
