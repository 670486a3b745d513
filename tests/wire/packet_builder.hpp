#pragma once
// Raw DNS bytes for tests, written independently of the codec under test: valid messages from a
// builder, malformed ones by hand from the same small pieces.

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace wiretest {

using Bytes = std::vector<std::uint8_t>;

inline Bytes u16(std::uint16_t v) {
  return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}
inline Bytes u32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}
inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}
// A compression pointer to `offset`.
inline Bytes ptr(std::uint16_t offset) { return u16(static_cast<std::uint16_t>(0xC000 | offset)); }
// The labels of a dotted name (no escapes), without the terminating zero.
inline Bytes labels(std::string_view dotted) {
  Bytes out;
  while (!dotted.empty()) {
    const std::size_t dot = dotted.find('.');
    const std::string_view label = dotted.substr(0, dot);
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    dotted.remove_prefix(dot == std::string_view::npos ? dotted.size() : dot + 1);
  }
  return out;
}
// An uncompressed name.
inline Bytes name(std::string_view dotted) { return cat({labels(dotted), {0}}); }
// A header with the given flags and counts.
inline Bytes header(std::uint16_t flags, std::uint16_t qd, std::uint16_t an, std::uint16_t ns = 0,
                    std::uint16_t ar = 0) {
  return cat({u16(0), u16(flags), u16(qd), u16(an), u16(ns), u16(ar)});
}
// A record with its RDLENGTH taken from the rdata.
inline Bytes record(const Bytes& owner, std::uint16_t type, const Bytes& rdata,
                    std::uint32_t ttl = 120, std::uint16_t rrclass = 1) {
  return cat({owner, u16(type), u16(rrclass), u32(ttl),
              u16(static_cast<std::uint16_t>(rdata.size())), rdata});
}
inline Bytes question(const Bytes& qname, std::uint16_t type, std::uint16_t qclass = 1) {
  return cat({qname, u16(type), u16(qclass)});
}

// Appends questions and records in section order and fills the counts in. offset() is where the
// next item starts, for pointers to it.
class PacketBuilder {
 public:
  explicit PacketBuilder(std::uint16_t flags = 0x8400) : bytes_(header(flags, 0, 0)) {}

  PacketBuilder& add_question(const Bytes& q) { return add(0, q); }
  PacketBuilder& add_answer(const Bytes& rr) { return add(1, rr); }
  PacketBuilder& add_authority(const Bytes& rr) { return add(2, rr); }
  PacketBuilder& add_additional(const Bytes& rr) { return add(3, rr); }

  std::uint16_t offset() const { return static_cast<std::uint16_t>(bytes_.size()); }
  const Bytes& bytes() const { return bytes_; }

 private:
  PacketBuilder& add(int section, const Bytes& item) {
    bytes_.insert(bytes_.end(), item.begin(), item.end());
    const std::size_t at = 4 + 2 * static_cast<std::size_t>(section);
    const auto count = static_cast<std::uint16_t>(((bytes_[at] << 8) | bytes_[at + 1]) + 1);
    bytes_[at] = static_cast<std::uint8_t>(count >> 8);
    bytes_[at + 1] = static_cast<std::uint8_t>(count);
    return *this;
  }
  Bytes bytes_;
};

}  // namespace wiretest
