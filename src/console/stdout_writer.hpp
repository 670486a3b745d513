#pragma once

#include <string_view>

namespace console {

// Writes text to standard output in one piece and flushes it, bypassing stream buffers, so that a
// frame reaches the terminal whole (a terminal's partial writes are continued until all is out).
void write_stdout(std::string_view text);

}  // namespace console
