#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

inline constexpr char32_t replacement_character = U'\uFFFD';

// Reads the code point that starts at bytes[pos] and moves pos past it. An ill-formed sequence
// yields U+FFFD and consumes its maximal subpart (at least one byte), as Unicode recommends, so
// every byte of the input is consumed exactly once. pos must be < bytes.size().
char32_t next_code_point(std::string_view bytes, std::size_t& pos);

// Appends the UTF-8 encoding of a code point (a scalar value) to out.
void append_utf8(std::string& out, char32_t code_point);

// Decodes bytes as UTF-8 and returns well-formed UTF-8 in which every ill-formed part is U+FFFD.
std::string decode_utf8(std::string_view bytes);

}  // namespace text
