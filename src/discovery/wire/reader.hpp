#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace discovery::wire {

// A bounds-checked cursor over received bytes. Every read of wire data goes through it: each
// fetch checks the bytes left, returns false (and moves nothing) when they are too few.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  bool u8(std::uint8_t* value) {
    if (remaining() < 1) {
      return false;
    }
    *value = bytes_[pos_];
    pos_ += 1;
    return true;
  }

  bool u16(std::uint16_t* value) {
    if (remaining() < 2) {
      return false;
    }
    *value = static_cast<std::uint16_t>((bytes_[pos_] << 8) | bytes_[pos_ + 1]);
    pos_ += 2;
    return true;
  }

  bool u32(std::uint32_t* value) {
    if (remaining() < 4) {
      return false;
    }
    *value = (std::uint32_t{bytes_[pos_]} << 24) | (std::uint32_t{bytes_[pos_ + 1]} << 16) |
             (std::uint32_t{bytes_[pos_ + 2]} << 8) | std::uint32_t{bytes_[pos_ + 3]};
    pos_ += 4;
    return true;
  }

  // The next `count` bytes, consumed.
  bool bytes(std::size_t count, std::span<const std::uint8_t>* out) {
    if (remaining() < count) {
      return false;
    }
    *out = bytes_.subspan(pos_, count);
    pos_ += count;
    return true;
  }

  bool skip(std::size_t count) {
    if (remaining() < count) {
      return false;
    }
    pos_ += count;
    return true;
  }

  std::size_t position() const { return pos_; }
  std::size_t size() const { return bytes_.size(); }
  std::size_t remaining() const { return bytes_.size() - pos_; }

  // Moves to an absolute offset; false (and no move) when it lies past the end.
  bool seek(std::size_t offset) {
    if (offset > bytes_.size()) {
      return false;
    }
    pos_ = offset;
    return true;
  }

  // A reader over the same bytes, at the same position, that ends at `end` (an absolute offset,
  // at least the current position): used to keep an rdata parse inside its RDLENGTH. Offsets stay
  // those of the whole message, so compression pointers keep working.
  Reader ending_at(std::size_t end) const {
    Reader limited(bytes_.first(end < bytes_.size() ? end : bytes_.size()));
    limited.pos_ = pos_ < limited.bytes_.size() ? pos_ : limited.bytes_.size();
    return limited;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

}  // namespace discovery::wire
