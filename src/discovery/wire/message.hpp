#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "discovery/wire/name.hpp"

namespace discovery::wire {

inline constexpr std::size_t kHeaderSize = 12;
// Largest mDNS message we accept or build (RFC 6762 §17).
inline constexpr std::size_t kMaxMessageSize = 9000;
// Payload that fits an Ethernet frame; queries carrying known answers are split at this size.
inline constexpr std::size_t kMaxQueryPayload = 1440;
// Compression pointers followed while reading one name.
inline constexpr int kMaxCompressionJumps = 128;

enum class RrType : std::uint16_t {
  A = 1,
  PTR = 12,
  TXT = 16,
  AAAA = 28,
  SRV = 33,
  ANY = 255,
};
inline constexpr std::uint16_t kClassIn = 1;

// Header flag bits.
inline constexpr std::uint16_t kFlagQr = 0x8000;
inline constexpr std::uint16_t kFlagAa = 0x0400;
inline constexpr std::uint16_t kFlagTc = 0x0200;

struct Header {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;

  bool is_response() const { return (flags & kFlagQr) != 0; }
  bool truncated() const { return (flags & kFlagTc) != 0; }
  unsigned opcode() const { return (flags >> 11) & 0xF; }
  unsigned rcode() const { return flags & 0xF; }
};

struct Question {
  Name name;
  RrType type{};
  std::uint16_t qclass = kClassIn;  // top bit removed
  bool unicast_response = false;    // the top bit of the class (QU)

  friend bool operator==(const Question&, const Question&) = default;
};

// Equality of record data compares names case-insensitively, everything else exactly.
struct PtrData {
  Name target;
  friend bool operator==(const PtrData&, const PtrData&) = default;
};
struct SrvData {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  Name target;
  friend bool operator==(const SrvData&, const SrvData&) = default;
};
struct TxtData {
  std::vector<std::string> strings;  // each character-string's bytes, in order
  friend bool operator==(const TxtData&, const TxtData&) = default;
};
struct AData {
  std::array<std::uint8_t, 4> address{};
  friend bool operator==(const AData&, const AData&) = default;
};
struct AaaaData {
  std::array<std::uint8_t, 16> address{};
  friend bool operator==(const AaaaData&, const AaaaData&) = default;
};
// Any other type: its rdata bytes, never interpreted (names inside are not followed).
struct OpaqueData {
  std::string bytes;
  friend bool operator==(const OpaqueData&, const OpaqueData&) = default;
};
using Rdata = std::variant<OpaqueData, PtrData, SrvData, TxtData, AData, AaaaData>;

struct ResourceRecord {
  Name name;
  RrType type{};
  std::uint16_t rrclass = kClassIn;  // top bit removed
  bool cache_flush = false;          // the top bit of the class
  std::uint32_t ttl = 0;
  Rdata data;

  friend bool operator==(const ResourceRecord&, const ResourceRecord&) = default;
};

struct Message {
  Header header;
  std::vector<Question> questions;
  std::vector<ResourceRecord> answers;
  std::vector<ResourceRecord> authorities;
  std::vector<ResourceRecord> additionals;

  void clear();  // keeps the vectors' capacity for reuse
};

// What made a message unusable. A message with any fault is dropped whole.
enum class ParseError {
  none = 0,
  truncated,       // ran past the end of the bytes (header, question, record or rdata)
  name_too_long,   // over 255 octets, counted across jumps
  bad_label_type,  // label type 0x40 or 0x80
  bad_pointer,     // pointer not strictly before every offset visited so far
  too_many_jumps,  // more than kMaxCompressionJumps pointers
  bad_rdata,       // rdata of a known type whose length or content is wrong
  trailing_rdata,  // a known type's rdata not consumed exactly
  too_large,       // more than kMaxMessageSize bytes
};

// Parses one message. On success returns ParseError::none and fills *out; on failure *out is
// cleared (nothing is half-used). Record counts are never used to pre-allocate.
ParseError parse_message(std::span<const std::uint8_t> bytes, Message* out);

// Whether a datagram is a query (QR clear), from its header's flags alone, before it is parsed;
// false when it is too short to tell.
bool is_query(std::span<const std::uint8_t> bytes);

// Builds a message incrementally, compressing names (also inside PTR and SRV rdata), refusing what
// would not fit in max_size (at most kMaxMessageSize).
class MessageWriter {
 public:
  explicit MessageWriter(std::size_t max_size = kMaxMessageSize);

  void set_header(const Header& header);
  // Each add returns false, and adds nothing, when the item would not fit. Sections must be
  // filled in order: questions, answers, authorities, additionals (an add to an earlier section
  // is refused). A record whose data is PtrData, SrvData, TxtData, AData or AaaaData must have the
  // matching type, and a TXT string at most 255 bytes, or it is refused; OpaqueData goes with any
  // type. An empty TxtData is written as one empty string.
  bool add_question(const Question& question);
  bool add_answer(const ResourceRecord& record);
  bool add_authority(const ResourceRecord& record);
  bool add_additional(const ResourceRecord& record);

  std::size_t size() const { return bytes_.size(); }
  bool empty() const;  // no question and no record yet
  // The finished message (counts written into the header). The writer is reset for reuse
  // (header zeroed, no items).
  std::vector<std::uint8_t> finish();

 private:
  struct Impl;
  bool add_record(int section, const ResourceRecord& record);
  std::size_t max_size_;
  std::vector<std::uint8_t> bytes_;
  std::array<std::uint16_t, 4> counts_{};
  int section_ = 0;
  // offset of each name suffix already written, for compression
  std::vector<std::pair<std::uint16_t, std::string>> suffixes_;
};

// Builds a whole message without a size limit beyond kMaxMessageSize; returns an empty vector when
// it does not fit. For tests, fuzz round-trips and the scripted responder.
std::vector<std::uint8_t> build_message(const Message& message);

}  // namespace discovery::wire
