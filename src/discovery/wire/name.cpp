#include "discovery/wire/name.hpp"

#include "discovery/wire/hash.hpp"

namespace discovery::wire {
namespace {

// Stored labels plus the terminating zero must fit kMaxNameLength.
constexpr std::size_t kMaxStoredLength = kMaxNameLength - 1;

// Offset of the label after the one starting at `offset`.
std::size_t next_label(std::string_view wire, std::size_t offset) {
  // The cast matters where char is signed: from_labels_wire calls this on unchecked input, where a
  // byte over 127 would otherwise step backwards.
  return offset + 1 + static_cast<unsigned char>(wire[offset]);
}

}  // namespace

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool Name::from_dotted(std::string_view text, Name* out) {
  out->wire_.clear();
  if (!text.empty() && text.back() == '.') {
    text.remove_suffix(1);
  }
  if (text.empty()) {
    return true;  // the root
  }
  while (true) {
    const std::size_t dot = text.find('.');
    if (!out->append_label(text.substr(0, dot))) {
      out->wire_.clear();
      return false;
    }
    // The last label is appended before this test, so "a.." fails: one trailing dot is stripped,
    // and the empty label after the other is refused.
    if (dot == std::string_view::npos) {
      return true;
    }
    text.remove_prefix(dot + 1);
  }
}

Name Name::dotted(std::string_view text) {
  Name name;
  // The result can be ignored because from_dotted empties the name on failure.
  from_dotted(text, &name);
  return name;
}

bool Name::from_labels_wire(std::string_view labels, Name* out) {
  out->wire_.clear();
  if (labels.size() > kMaxStoredLength) {
    return false;
  }
  for (std::size_t at = 0; at < labels.size(); at = next_label(labels, at)) {
    const auto length = static_cast<unsigned char>(labels[at]);
    // A label may end exactly at the end of the text but not past it: length byte 3 followed by
    // two bytes gives 4 > 3 and is refused.
    if (length == 0 || length > kMaxLabelLength || next_label(labels, at) > labels.size()) {
      return false;
    }
  }
  out->wire_.assign(labels);
  return true;
}

bool Name::append_label(std::string_view label) {
  // The sum counts the new length byte: after three 63-byte labels (192 bytes) a fourth may have
  // at most 61, as 192 + 1 + 61 = 254.
  if (label.empty() || label.size() > kMaxLabelLength ||
      wire_.size() + 1 + label.size() > kMaxStoredLength) {
    return false;
  }
  wire_.push_back(static_cast<char>(label.size()));
  wire_.append(label);
  return true;
}

bool Name::append(const Name& suffix) {
  if (wire_.size() + suffix.wire_.size() > kMaxStoredLength) {
    return false;
  }
  wire_.append(suffix.wire_);
  return true;
}

std::size_t Name::label_count() const {
  std::size_t count = 0;
  for (std::size_t at = 0; at < wire_.size(); at = next_label(wire_, at)) {
    ++count;
  }
  return count;
}

std::string_view Name::first_label() const {
  if (wire_.empty()) {
    return {};
  }
  return std::string_view(wire_).substr(1, static_cast<unsigned char>(wire_[0]));
}

Name Name::parent() const {
  Name result;
  if (!wire_.empty()) {
    result.wire_ = wire_.substr(next_label(wire_, 0));
  }
  return result;
}

std::string Name::to_dotted() const {
  if (wire_.empty()) {
    return ".";
  }
  std::string text;
  text.reserve(wire_.size());
  for (std::size_t at = 0; at < wire_.size(); at = next_label(wire_, at)) {
    text.append(wire_, at + 1, static_cast<unsigned char>(wire_[at]));
    text.push_back('.');
  }
  return text;
}

// Length bytes are at most 63, below every ASCII capital, so folding the whole stored form keeps
// them intact and two names compare equal exactly when their labels do.
bool Name::equals(const Name& other) const { return ascii_iequals(wire_, other.wire_); }

std::size_t Name::hash(std::uint64_t seed) const { return seeded_hash(wire_, seed, ascii_lower); }

}  // namespace discovery::wire
