// Question lists for our queries.
#include "discovery/core/question_list.hpp"

#include "discovery/core/cache.hpp"

namespace discovery::core {

void QuestionList::add(const wire::Name& name, wire::RrType type) {
  std::string key;
  append_group_key(&key, name, type);
  // The insert doubles as the duplicate test, so list_ keeps the order and spelling in which each
  // question was first added.
  if (seen_.insert(std::move(key)).second) {
    wire::Question q;
    q.name = name;
    q.type = type;
    list_.push_back(std::move(q));
  }
}

void QuestionList::add_all(const QuestionList& other) {
  for (const wire::Question& q : other.list_) {
    // Going through add keeps seen_ in step with list_.
    add(q.name, q.type);
  }
}

}  // namespace discovery::core
