#pragma once
// Reading a fuzzer's input as a sequence of choices, shared by the querier targets.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace kdfuzz {

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  // Two statements: the operands of one expression may be read in either order (g++ and clang
  // differ), and the corpus must mean the same to the fuzzer and to the replay test.
  std::uint16_t u16() {
    const unsigned high = byte();
    return static_cast<std::uint16_t>((high << 8) | byte());
  }
  std::vector<std::uint8_t> bytes(std::size_t n) {
    n = std::min(n, size_ - std::min(at_, size_));
    std::vector<std::uint8_t> out(data_ + at_, data_ + at_ + n);
    at_ += n;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// Which families have no port 5353 (one-shot queries), from two bits of a choice: both, IPv4
// only, IPv6 only, both.
inline void choose_one_shot(std::uint8_t bits, bool* v4, bool* v6) {
  *v4 = (bits & 3) != 2;
  *v6 = (bits & 3) != 1;
}

// An invariant that must hold: the fuzzer reports the input that breaks it.
inline void check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

}  // namespace kdfuzz
