/*
 * Empties a Message in place so that it can be filled again.
 */
#include "discovery/wire/message.hpp"

namespace discovery::wire {

void Message::clear() {
  header = Header{};
  questions.clear();
  answers.clear();
  authorities.clear();
  additionals.clear();
}

}  // namespace discovery::wire
