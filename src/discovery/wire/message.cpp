#include "discovery/wire/message.hpp"

namespace discovery::wire {

void Message::clear() {
  header = Header{};
  questions.clear();
  answers.clear();
  authorities.clear();
  additionals.clear();
}

const char* describe(ParseError error) {
  switch (error) {
    case ParseError::none:
      return "no error";
    case ParseError::truncated:
      return "message ends inside a header, question, record or name";
    case ParseError::name_too_long:
      return "name longer than 255 octets";
    case ParseError::label_too_long:
      return "label longer than 63 bytes";
    case ParseError::bad_label_type:
      return "reserved label type (0x40 or 0x80)";
    case ParseError::bad_pointer:
      return "compression pointer not strictly before the name's earlier labels";
    case ParseError::too_many_jumps:
      return "too many compression pointers in one name";
    case ParseError::bad_rdata:
      return "record data of the wrong length or with an overrunning field";
    case ParseError::trailing_rdata:
      return "record data longer than its content";
    case ParseError::too_large:
      return "message larger than 9000 bytes";
  }
  return "unknown error";
}

}  // namespace discovery::wire
