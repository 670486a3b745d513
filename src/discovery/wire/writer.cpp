// MessageWriter and build_message: names compressed against suffixes already written.
#include <algorithm>
#include <string>
#include <type_traits>
#include <variant>

#include "discovery/wire/message.hpp"

namespace discovery::wire {
namespace {

constexpr std::uint16_t kClassTopBit = 0x8000;
// With both top bits set, two bytes are a pointer and not a label, whose length byte stops at 63.
// A pointer to offset 12 is 0xC00C.
constexpr std::uint16_t kPointerBits = 0xC000;
// Pointers hold 14-bit offsets.
constexpr std::size_t kMaxPointerOffset = 0x3FFF;
constexpr std::size_t kMaxRdataLength = 0xFFFF;
constexpr std::size_t kMaxTxtStringLength = 255;
constexpr std::uint16_t kMaxCount = 0xFFFF;
constexpr std::size_t kCountsOffset = 4;

// The values index counts_ and follow the wire order, so comparing two of them tells whether a
// section has already been passed.
enum Section { kQuestions = 0, kAnswers = 1, kAuthorities = 2, kAdditionals = 3 };

// Keeps only the low 8 bits; the callers pass 0 or a length already checked against 255.
void put_u8(std::vector<std::uint8_t>* out, std::size_t value) {
  out->push_back(static_cast<std::uint8_t>(value));
}
// Big-endian, as the wire wants it: 0x1234 is appended as 0x12, 0x34.
void put_u16(std::vector<std::uint8_t>* out, std::uint16_t value) {
  out->push_back(static_cast<std::uint8_t>(value >> 8));
  out->push_back(static_cast<std::uint8_t>(value));
}
void put_u32(std::vector<std::uint8_t>* out, std::uint32_t value) {
  put_u16(out, static_cast<std::uint16_t>(value >> 16));
  put_u16(out, static_cast<std::uint16_t>(value));
}
// Overwrites in place, for values known only after later bytes are written; offset and offset + 1
// must already be inside the buffer.
void set_u16(std::vector<std::uint8_t>* out, std::size_t offset, std::uint16_t value) {
  (*out)[offset] = static_cast<std::uint8_t>(value >> 8);
  (*out)[offset + 1] = static_cast<std::uint8_t>(value);
}
template <typename Bytes>
void put_bytes(std::vector<std::uint8_t>* out, const Bytes& bytes) {
  out->insert(out->end(), bytes.begin(), bytes.end());
}

// Does the record's type match the structured data it carries? Opaque data goes with any type.
bool type_matches(RrType rr, const Rdata& data) {
  return std::visit(
      [rr](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, PtrData>) {
          return rr == RrType::PTR;
        } else if constexpr (std::is_same_v<T, SrvData>) {
          return rr == RrType::SRV;
        } else if constexpr (std::is_same_v<T, TxtData>) {
          return rr == RrType::TXT;
        } else if constexpr (std::is_same_v<T, AData>) {
          return rr == RrType::A;
        } else if constexpr (std::is_same_v<T, AaaaData>) {
          return rr == RrType::AAAA;
        } else {
          return true;
        }
      },
      data);
}

}  // namespace

// Writes the name, replacing its longest suffix already in the message by a pointer, and
// remembers the suffixes it wrote out in full.
struct MessageWriter::Impl {
  // Tries the whole name first and then drops one leading label at a time, so the first match is
  // the longest. After a 12-byte header, _http._tcp.local. is written in full and remembered at
  // 12, 18 and 23; a later device.local. then takes 7 bytes for its first label and the pointer
  // 0xC017 to offset 23. Suffixes are compared byte for byte, so names differing in letter case
  // share nothing.
  static void write_name(MessageWriter* writer, const Name& name) {
    const std::string_view labels = name.labels_wire();
    std::size_t at = 0;
    while (at < labels.size()) {
      const std::string_view suffix = labels.substr(at);
      const auto found =
          std::find_if(writer->suffixes_.begin(), writer->suffixes_.end(),
                       [suffix](const auto& entry) { return entry.second == suffix; });
      if (found != writer->suffixes_.end()) {
        put_u16(&writer->bytes_, static_cast<std::uint16_t>(kPointerBits | found->first));
        return;
      }
      // A suffix starting beyond 0x3FFF could not be expressed as a pointer, so it is written but
      // not remembered.
      if (writer->bytes_.size() <= kMaxPointerOffset) {
        writer->suffixes_.emplace_back(static_cast<std::uint16_t>(writer->bytes_.size()),
                                       std::string(suffix));
      }
      const std::size_t length = static_cast<unsigned char>(labels[at]);
      put_bytes(&writer->bytes_, labels.substr(at, 1 + length));
      at += 1 + length;
    }
    // Reached only when no suffix matched: the zero byte ends the name, and is all that an empty
    // name consists of. A pointer needs no such end.
    put_u8(&writer->bytes_, 0);
  }

  // False when the data cannot be encoded (a TXT string over 255 bytes, rdata over 65535).
  static bool write_rdata(MessageWriter* writer, const Rdata& data) {
    std::vector<std::uint8_t>* out = &writer->bytes_;
    // The length goes before the data but depends on how far names compress, so two bytes are held
    // here and filled in at the end.
    const std::size_t length_at = out->size();
    put_u16(out, 0);
    bool ok = true;
    std::visit(
        [&](const auto& value) {
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, PtrData>) {
            write_name(writer, value.target);
          } else if constexpr (std::is_same_v<T, SrvData>) {
            put_u16(out, value.priority);
            put_u16(out, value.weight);
            put_u16(out, value.port);
            write_name(writer, value.target);
          } else if constexpr (std::is_same_v<T, TxtData>) {
            if (value.strings.empty()) {
              put_u8(out, 0);  // a TXT record holds at least one (empty) string
            }
            for (const std::string& text : value.strings) {
              if (text.size() > kMaxTxtStringLength) {
                // The return leaves only the lambda, so the failure travels out in ok. Strings
                // already appended stay in the buffer until commit removes them.
                ok = false;
                return;
              }
              put_u8(out, text.size());
              put_bytes(out, text);
            }
          } else if constexpr (std::is_same_v<T, AData> || std::is_same_v<T, AaaaData>) {
            put_bytes(out, value.address);
          } else {
            put_bytes(out, value.bytes);
          }
        },
        data);
    // The 2 is the length field itself, which does not count: an A record's four address bytes
    // give 4.
    const std::size_t length = out->size() - length_at - 2;
    if (!ok || length > kMaxRdataLength) {
      return false;
    }
    set_u16(out, length_at, static_cast<std::uint16_t>(length));
    return true;
  }

  // Keeps what was just written if it fits; otherwise takes it back out. Returns whether it fits.
  static bool commit(MessageWriter* writer, bool ok, std::size_t bytes_before,
                     std::size_t suffixes_before, int section) {
    // The size is checked after writing, because compression makes it hard to know beforehand. The
    // count and the current section change only on success, so after a refusal a smaller entry can
    // still be tried.
    if (ok && writer->bytes_.size() <= writer->max_size_) {
      ++writer->counts_[static_cast<std::size_t>(section)];
      writer->section_ = section;
      return true;
    }
    writer->bytes_.resize(bytes_before);
    // The suffixes must go together with the bytes; a leftover entry would make later names point
    // at an offset that holds something else.
    writer->suffixes_.resize(suffixes_before);
    return false;
  }
};

// The header's space is taken up front, so bytes_.size() is at each moment the message offset of
// the next byte, which write_name relies on.
MessageWriter::MessageWriter(std::size_t max_size)
    : max_size_(std::min(max_size, kMaxMessageSize)), bytes_(kHeaderSize, 0) {}

// Leaves the counts alone, since finish fills them in; it can be called before or after entries
// are added.
void MessageWriter::set_header(const Header& header) {
  set_u16(&bytes_, 0, header.id);
  set_u16(&bytes_, 2, header.flags);
}

bool MessageWriter::add_question(const Question& question) {
  // Questions come first on the wire, so none is accepted once a record has been committed. The
  // count check keeps the 16-bit counter from wrapping to 0.
  if (section_ > kQuestions || counts_[kQuestions] == kMaxCount) {
    return false;
  }
  const std::size_t bytes_before = bytes_.size();
  const std::size_t suffixes_before = suffixes_.size();
  Impl::write_name(this, question.name);
  put_u16(&bytes_, static_cast<std::uint16_t>(question.type));
  // The top bit of the class comes from the flag alone, whatever qclass holds there: class 1 with
  // unicast_response becomes 0x8001.
  put_u16(&bytes_, static_cast<std::uint16_t>((question.qclass & ~kClassTopBit) |
                                              (question.unicast_response ? kClassTopBit : 0)));
  return Impl::commit(this, true, bytes_before, suffixes_before, kQuestions);
}

bool MessageWriter::add_answer(const ResourceRecord& record) {
  return add_record(kAnswers, record);
}
bool MessageWriter::add_authority(const ResourceRecord& record) {
  return add_record(kAuthorities, record);
}
bool MessageWriter::add_additional(const ResourceRecord& record) {
  return add_record(kAdditionals, record);
}

bool MessageWriter::add_record(int section, const ResourceRecord& record) {
  // The current section or a later one is accepted, an earlier one is not. These checks come
  // before the first write, so nothing has to be undone here.
  if (section < section_ || counts_[static_cast<std::size_t>(section)] == kMaxCount ||
      !type_matches(record.type, record.data)) {
    return false;
  }
  const std::size_t bytes_before = bytes_.size();
  const std::size_t suffixes_before = suffixes_.size();
  Impl::write_name(this, record.name);
  put_u16(&bytes_, static_cast<std::uint16_t>(record.type));
  put_u16(&bytes_, static_cast<std::uint16_t>((record.rrclass & ~kClassTopBit) |
                                              (record.cache_flush ? kClassTopBit : 0)));
  put_u32(&bytes_, record.ttl);
  const bool ok = Impl::write_rdata(this, record.data);
  return Impl::commit(this, ok, bytes_before, suffixes_before, section);
}

bool MessageWriter::empty() const {
  return std::all_of(counts_.begin(), counts_.end(), [](std::uint16_t n) { return n == 0; });
}

// Hands over the bytes and returns the writer to its initial state with the same size limit. The
// suffixes are cleared because their offsets belong to the message just given away, and the header
// is zero again until set_header is called.
std::vector<std::uint8_t> MessageWriter::finish() {
  for (std::size_t i = 0; i < counts_.size(); ++i) {
    set_u16(&bytes_, kCountsOffset + 2 * i, counts_[i]);
  }
  std::vector<std::uint8_t> message = std::move(bytes_);
  bytes_.assign(kHeaderSize, 0);
  counts_ = {};
  section_ = kQuestions;
  suffixes_.clear();
  return message;
}

// All or nothing: one refused entry yields an empty vector, which cannot be mistaken for a
// message, as even one without entries has its header. The loops follow the section order that the
// writer enforces.
std::vector<std::uint8_t> build_message(const Message& message) {
  MessageWriter writer;
  writer.set_header(message.header);
  for (const Question& question : message.questions) {
    if (!writer.add_question(question)) {
      return {};
    }
  }
  for (const ResourceRecord& record : message.answers) {
    if (!writer.add_answer(record)) {
      return {};
    }
  }
  for (const ResourceRecord& record : message.authorities) {
    if (!writer.add_authority(record)) {
      return {};
    }
  }
  for (const ResourceRecord& record : message.additionals) {
    if (!writer.add_additional(record)) {
      return {};
    }
  }
  return writer.finish();
}

}  // namespace discovery::wire
