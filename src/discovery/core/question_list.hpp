#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "discovery/wire/message.hpp"

namespace discovery::core {

// The questions of one packet set, without duplicates (names compared case-insensitively).
class QuestionList {
 public:
  void add(const wire::Name& name, wire::RrType type);
  void add_all(const QuestionList& other);
  const std::vector<wire::Question>& list() const { return list_; }
  bool empty() const { return list_.empty(); }

 private:
  std::vector<wire::Question> list_;
  std::unordered_set<std::string> seen_;
};

}  // namespace discovery::core
