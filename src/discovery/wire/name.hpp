#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace discovery::wire {

inline constexpr std::size_t kMaxLabelLength = 63;
inline constexpr std::size_t kMaxNameLength = 255;  // wire octets, counted across compression jumps

// A DNS name, uncompressed. Stored as its wire labels (length byte + label bytes each) without the
// terminating zero, so a name costs one string. Label bytes are kept as received (any byte, any
// case); comparison and hashing are ASCII case-insensitive, as DNS names compare.
class Name {
 public:
  Name() = default;

  // From dotted text such as "_http._tcp.local." (the trailing dot is optional). No escapes: every
  // dot separates labels. Returns false (and leaves *out empty) for an empty label in the middle,
  // a label over 63 bytes or a name over 255 bytes.
  static bool from_dotted(std::string_view text, Name* out);
  // Like from_dotted, for trusted constants; an invalid text gives an empty name.
  static Name dotted(std::string_view text);
  // From stored labels as labels_wire() gives them (length byte + bytes each, no terminating
  // zero). Returns false (and leaves *out empty) when a label is empty or over 63 bytes, the last
  // label overruns the text, or the name is over 255 bytes. *out's storage is reused.
  static bool from_labels_wire(std::string_view labels, Name* out);

  // Appends a label; false when it is empty, too long, or would make the name too long.
  bool append_label(std::string_view label);
  // Appends every label of another name (same limits).
  bool append(const Name& suffix);

  bool empty() const { return wire_.empty(); }
  std::size_t label_count() const;
  std::string_view first_label() const;
  // The name without its first label ("_http._tcp.local." for an instance name).
  Name parent() const;
  // The labels joined by dots with a trailing dot ("." for the root), bytes as received.
  std::string to_dotted() const;
  // Length on the wire, uncompressed, including the terminating zero.
  std::size_t wire_length() const { return wire_.size() + 1; }
  // The stored labels (length-prefixed, no terminating zero).
  std::string_view labels_wire() const { return wire_; }

  bool equals(const Name& other) const;        // ASCII case-insensitive
  std::size_t hash(std::uint64_t seed) const;  // consistent with equals; see seeded_hash

  friend bool operator==(const Name& a, const Name& b) { return a.equals(b); }

 private:
  std::string wire_;
};

// ASCII case folding, as DNS names compare; other bytes are left as they are.
inline char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
bool ascii_iequals(std::string_view a, std::string_view b);

// For hash tables of names, with their owner's seed (see seeded_hash).
struct NameHash {
  std::uint64_t seed = 0;
  std::size_t operator()(const Name& n) const { return n.hash(seed); }
};

}  // namespace discovery::wire
