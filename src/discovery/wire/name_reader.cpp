/*
 * Decodes a DNS name by gathering its labels in a stack buffer while following compression
 * pointers, then hands them to Name in one step. On an error *out is untouched and the reader
 * stays where reading stopped.
 */
#include "discovery/wire/name_reader.hpp"

#include <cstring>
#include <string_view>

namespace discovery::wire {
namespace {

constexpr std::uint8_t kLabelTypeMask = 0xC0;
constexpr std::uint8_t kPointerType = 0xC0;
constexpr std::uint8_t kPointerHighMask = 0x3F;

}  // namespace

ParseError read_name(Reader& reader, Name* out) {
  // Stored labels (no terminating zero): at most kMaxNameLength - 1 bytes.
  char labels[kMaxNameLength];
  std::size_t length = 0;
  std::size_t lowest = reader.position();
  std::size_t resume = 0;
  int jumps = 0;
  while (true) {
    std::uint8_t head = 0;
    if (!reader.u8(&head)) {
      return ParseError::truncated;
    }
    if ((head & kLabelTypeMask) == kPointerType) {
      std::uint8_t low = 0;
      if (!reader.u8(&low)) {
        return ParseError::truncated;
      }
      // The low six bits of the first byte are the high part of the offset: 0xC0 0x0C gives 12,
      // the first offset after the header.
      const std::size_t target = (static_cast<std::size_t>(head & kPointerHighMask) << 8) | low;
      // Each target must be below the previous one, so the jumps cannot cycle.
      if (target >= lowest || target < kHeaderSize) {
        return ParseError::bad_pointer;
      }
      if (++jumps > kMaxCompressionJumps) {
        return ParseError::too_many_jumps;
      }
      // Only the first pointer ends the name at its original position; later ones lie in bytes
      // reached by jumping.
      if (jumps == 1) {
        resume = reader.position();
      }
      lowest = target;
      reader.seek(target);  // cannot fail: target is before a byte already read
      continue;
    }
    if ((head & kLabelTypeMask) != 0) {
      return ParseError::bad_label_type;
    }
    if (head == 0) {
      break;
    }
    // This label, its length byte and the terminating zero still to come.
    if (length + 1 + head + 1 > kMaxNameLength) {
      return ParseError::name_too_long;
    }
    std::span<const std::uint8_t> label;
    if (!reader.bytes(head, &label)) {
      return ParseError::truncated;
    }
    labels[length] = static_cast<char>(head);
    std::memcpy(labels + length + 1, label.data(), head);
    length += 1 + head;
  }
  if (jumps > 0) {
    reader.seek(resume);
  }
  // Cannot fail: the loop has already enforced the same label and length limits.
  Name::from_labels_wire(std::string_view(labels, length), out);
  return ParseError::none;
}

}  // namespace discovery::wire
