#pragma once

#include "discovery/wire/message.hpp"
#include "discovery/wire/name.hpp"
#include "discovery/wire/reader.hpp"

namespace discovery::wire {

// Reads one possibly compressed name at the reader's position into *out (its storage reused),
// leaving the reader after the name's bytes at that position (after the first pointer, if any).
// The reader's offsets must be those of the whole message, the header at offset 0.
// Limits: labels of 1-63 bytes; at most kMaxNameLength octets counted across jumps; label types
// 0x40 and 0x80 rejected; every pointer lands inside the message after the header and strictly
// before the lowest offset read so far for this name (which also rules out loops); at most
// kMaxCompressionJumps pointers.
ParseError read_name(Reader& reader, Name* out);

}  // namespace discovery::wire
