#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace console {

// Appends text to out so that it is safe to show on a terminal: ill-formed UTF-8 becomes U+FFFD
// and each control character (C0, DEL, C1) becomes "\xHH", so a value from the network cannot move
// the cursor, rewrite the screen or set the window title. Returns the number of code points
// appended, the width the listing pads by.
std::size_t append_terminal_safe(std::string& out, std::string_view text);

}  // namespace console
