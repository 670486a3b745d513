/*
 * Copies text in one pass, taking printable ASCII in runs and decoding the rest one code point at
 * a time.
 */
#include "console/terminal_text.hpp"

#include "text/utf8.hpp"

namespace console {
namespace {

bool is_control(char32_t code_point) {
  return code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F);
}

}  // namespace

std::size_t append_terminal_safe(std::string& out, std::string_view text) {
  static constexpr char hex_digits[] = "0123456789abcdef";
  std::size_t code_points = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Printable ASCII, the usual content, is copied a run at a time.
    std::size_t run = pos;
    while (run < text.size() && text[run] >= 0x20 && text[run] < 0x7F) ++run;
    if (run > pos) {
      out.append(text.substr(pos, run - pos));
      code_points += run - pos;
      pos = run;
      continue;
    }
    // Moves pos past what it decoded; nothing else advances pos on this path, so the loop's end
    // depends on it.
    const char32_t code_point = ::text::next_code_point(text, pos);
    if (is_control(code_point)) {
      // Two digits suffice because controls end at 0x9F: 0x1B becomes \x1b, four characters of
      // width.
      out += "\\x";
      out += hex_digits[code_point >> 4];
      out += hex_digits[code_point & 0xF];
      code_points += 4;
    } else {
      ::text::append_utf8(out, code_point);
      code_points += 1;
    }
  }
  return code_points;
}

}  // namespace console
