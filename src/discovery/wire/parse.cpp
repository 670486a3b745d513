// parse_message: header, questions and the three record sections, each read through one Reader.
#include <algorithm>
#include <array>
#include <string>
#include <variant>

#include "discovery/wire/message.hpp"
#include "discovery/wire/name_reader.hpp"
#include "discovery/wire/reader.hpp"

namespace discovery::wire {
namespace {

constexpr std::uint16_t kClassTopBit = 0x8000;
// Priority, weight, port and at least the root name.
constexpr std::size_t kMinSrvRdataLength = 7;

// Inside an rdata, running out of bytes means the record's own length is wrong.
ParseError in_rdata(ParseError error) {
  return error == ParseError::truncated ? ParseError::bad_rdata : error;
}

// The rdata alternative T, keeping what the slot already holds when it is a T (its storage is
// reused when a Message is parsed into again).
template <typename T>
T& reuse_as(Rdata* data) {
  if (T* held = std::get_if<T>(data)) {
    return *held;
  }
  return data->emplace<T>();
}

// Copies bytes into a string, reusing its storage (assigning from byte iterators would go
// through a temporary string).
void assign(std::span<const std::uint8_t> bytes, std::string* out) {
  out->assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

template <std::size_t N>
ParseError read_address(Reader& rdata, std::array<std::uint8_t, N>* address) {
  std::span<const std::uint8_t> bytes;
  if (rdata.remaining() != N || !rdata.bytes(N, &bytes)) {
    return ParseError::bad_rdata;
  }
  std::copy(bytes.begin(), bytes.end(), address->begin());
  return ParseError::none;
}

ParseError read_txt(Reader& rdata, TxtData* txt) {
  std::size_t count = 0;
  while (rdata.remaining() > 0) {
    std::uint8_t length = 0;
    std::span<const std::uint8_t> bytes;
    if (!rdata.u8(&length) || !rdata.bytes(length, &bytes)) {
      return ParseError::bad_rdata;
    }
    if (count == txt->strings.size()) {
      txt->strings.emplace_back();
    }
    assign(bytes, &txt->strings[count]);
    ++count;
  }
  // A single empty string is how an empty TXT record is sent.
  if (count == 1 && txt->strings[0].empty()) {
    count = 0;
  }
  txt->strings.resize(count);
  return ParseError::none;
}

// `rdata` ends where the record's RDLENGTH says; known types must use it exactly.
ParseError read_rdata(Reader& rdata, RrType type, Rdata* data) {
  ParseError error = ParseError::none;
  switch (type) {
    case RrType::A:
      error = read_address(rdata, &reuse_as<AData>(data).address);
      break;
    case RrType::AAAA:
      error = read_address(rdata, &reuse_as<AaaaData>(data).address);
      break;
    case RrType::PTR:
      error = in_rdata(read_name(rdata, &reuse_as<PtrData>(data).target));
      break;
    case RrType::SRV: {
      if (rdata.remaining() < kMinSrvRdataLength) {
        return ParseError::bad_rdata;
      }
      auto& srv = reuse_as<SrvData>(data);
      rdata.u16(&srv.priority);
      rdata.u16(&srv.weight);
      rdata.u16(&srv.port);
      error = in_rdata(read_name(rdata, &srv.target));
      break;
    }
    case RrType::TXT:
      error = read_txt(rdata, &reuse_as<TxtData>(data));
      break;
    default: {
      std::span<const std::uint8_t> bytes;
      rdata.bytes(rdata.remaining(), &bytes);
      assign(bytes, &reuse_as<OpaqueData>(data).bytes);
      break;
    }
  }
  if (error != ParseError::none) {
    return error;
  }
  return rdata.remaining() == 0 ? ParseError::none : ParseError::trailing_rdata;
}

ParseError read_question(Reader& reader, Question* question) {
  if (const ParseError error = read_name(reader, &question->name); error != ParseError::none) {
    return error;
  }
  std::uint16_t type = 0;
  std::uint16_t qclass = 0;
  if (!reader.u16(&type) || !reader.u16(&qclass)) {
    return ParseError::truncated;
  }
  question->type = static_cast<RrType>(type);
  question->unicast_response = (qclass & kClassTopBit) != 0;
  question->qclass = qclass & ~kClassTopBit;
  return ParseError::none;
}

ParseError read_record(Reader& reader, ResourceRecord* record) {
  if (const ParseError error = read_name(reader, &record->name); error != ParseError::none) {
    return error;
  }
  std::uint16_t type = 0;
  std::uint16_t rrclass = 0;
  std::uint16_t rdlength = 0;
  if (!reader.u16(&type) || !reader.u16(&rrclass) || !reader.u32(&record->ttl) ||
      !reader.u16(&rdlength) || reader.remaining() < rdlength) {
    return ParseError::truncated;
  }
  record->type = static_cast<RrType>(type);
  record->cache_flush = (rrclass & kClassTopBit) != 0;
  record->rrclass = rrclass & ~kClassTopBit;
  Reader rdata = reader.ending_at(reader.position() + rdlength);
  if (const ParseError error = read_rdata(rdata, record->type, &record->data);
      error != ParseError::none) {
    return error;
  }
  reader.skip(rdlength);
  return ParseError::none;
}

// Reads `count` items into `items`, overwriting the elements it already holds. Every item
// consumes bytes, so a count larger than the message can hold fails on the bytes, not on memory.
template <typename T, typename ReadOne>
ParseError read_section(Reader& reader, std::uint16_t count, std::vector<T>* items,
                        ReadOne read_one) {
  std::size_t done = 0;
  for (; done < count; ++done) {
    if (done == items->size()) {
      items->emplace_back();
    }
    if (const ParseError error = read_one(reader, &(*items)[done]); error != ParseError::none) {
      return error;
    }
  }
  items->erase(items->begin() + static_cast<std::ptrdiff_t>(done), items->end());
  return ParseError::none;
}

ParseError parse_into(std::span<const std::uint8_t> bytes, Message* out) {
  if (bytes.size() > kMaxMessageSize) {
    return ParseError::too_large;
  }
  Reader reader(bytes);
  std::array<std::uint16_t, 4> counts{};
  if (!reader.u16(&out->header.id) || !reader.u16(&out->header.flags) || !reader.u16(&counts[0]) ||
      !reader.u16(&counts[1]) || !reader.u16(&counts[2]) || !reader.u16(&counts[3])) {
    return ParseError::truncated;
  }
  ParseError error = read_section(reader, counts[0], &out->questions, read_question);
  if (error == ParseError::none) {
    error = read_section(reader, counts[1], &out->answers, read_record);
  }
  if (error == ParseError::none) {
    error = read_section(reader, counts[2], &out->authorities, read_record);
  }
  if (error == ParseError::none) {
    error = read_section(reader, counts[3], &out->additionals, read_record);
  }
  // Bytes after the last record are ignored.
  return error;
}

}  // namespace

ParseError parse_message(std::span<const std::uint8_t> bytes, Message* out) {
  const ParseError error = parse_into(bytes, out);
  if (error != ParseError::none) {
    out->clear();
  }
  return error;
}

bool is_query(std::span<const std::uint8_t> bytes) {
  Reader reader(bytes);
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  return reader.u16(&id) && reader.u16(&flags) && (flags & kFlagQr) == 0;
}

}  // namespace discovery::wire
