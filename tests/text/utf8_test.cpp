/*
 * Runs a table of byte strings through decode_utf8 and compares each result with the expected
 * UTF-8; well-formed input must come back unchanged.
 */
#include "text/utf8.hpp"

#include <string>

#include <gtest/gtest.h>

namespace text {
namespace {

struct Case {
  const char* what;
  // A std::string carries its own length, so the NUL row keeps all 3 bytes.
  std::string bytes;
  std::string expected;
};

TEST(DecodeUtf8, ReplacesEachIllFormedPartWithOneReplacementCharacter) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  // A cut-off but so far valid prefix becomes one replacement: E2 82 gives one r. In E0 80 AF, 80
  // cannot follow E0, so each byte gives its own, three in all.
  const Case cases[] = {
      {"ascii", "00:11:22", "00:11:22"},
      {"two, three and four byte forms", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xA4",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xA4"},
      {"stray continuation byte", "a\x80z", "a" + r + "z"},
      {"lead bytes that never start a sequence", "\xC0\xC1\xF5\xFF", r + r + r + r},
      {"overlong slash", "\xC0\xAF", r + r},
      {"overlong three-byte form", "\xE0\x80\xAF", r + r + r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"truncated at the end", "ab\xE2\x82", "ab" + r},
      {"truncated before ascii", "\xF0\x9F\x8Ex", r + "x"},
      {"NUL is a character", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_utf8(c.bytes), c.expected) << c.what;
}

}  // namespace
}  // namespace text
