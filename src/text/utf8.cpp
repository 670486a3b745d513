/*
 * Turns arbitrary bytes into well-formed UTF-8. decode_utf8 loops over the input: next_code_point
 * reads one code point and advances the shared position, and append_utf8 encodes the result again,
 * so replacement characters take the place of ill-formed parts.
 */
#include "text/utf8.hpp"

namespace text {
namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

char32_t next_code_point(std::string_view bytes, std::size_t& pos) {
  const auto lead = static_cast<unsigned char>(bytes[pos++]);
  if (lead < 0x80) return lead;

  // Sequence length and the allowed range of the second byte, which excludes overlong forms,
  // surrogates and values above U+10FFFF.
  std::size_t length = 0;
  // Narrowed below for four lead bytes: E0 80 would be overlong, ED A0 a surrogate, F0 80 overlong
  // and F4 90 above U+10FFFF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  char32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return replacement_character;  // stray continuation byte, C0, C1 or F5..FF
  }

  // Each byte adds six bits: E2 82 AC goes from 2 to 0x82 to 0x20AC. A sequence cut off by the end
  // of input gives one replacement character for the bytes read so far.
  for (std::size_t i = 1; i < length; ++i) {
    if (pos >= bytes.size()) return replacement_character;
    const auto byte = static_cast<unsigned char>(bytes[pos]);
    const bool in_range = i == 1 ? (byte >= low && byte <= high) : is_continuation(byte);
    if (!in_range) return replacement_character;  // the offending byte starts the next read
    value = (value << 6) | (byte & 0x3F);
    ++pos;
  }
  return value;
}

void append_utf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

std::string decode_utf8(std::string_view bytes) {
  std::string out;
  // Only a first estimate: a single bad byte grows to the three bytes of U+FFFD.
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) append_utf8(out, next_code_point(bytes, pos));
  return out;
}

}  // namespace text
