// Replays every file of a corpus folder through a querier target, in the order of their names,
// and prints the digest of everything the querier gave out (output_digest.hpp). With
// KD_REPLAY_PADDING set, every allocation is preceded by another of a varying size, some of
// which are held and freed later: the querier's objects then lie elsewhere in memory, in another
// order, and the output must not change.
#include <algorithm>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <vector>

#include "output_digest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

constexpr std::size_t kHeldPads = 61;  // pads alive at once
constexpr std::size_t kMaxPad = 3072;  // bytes

bool padding = false;
void* held[kHeldPads];
std::uint64_t pads = 0;

// A pad of a varying size takes the place of the one allocated kHeldPads pads ago.
void pad() {
  const std::uint64_t n = ++pads;
  const std::size_t slot = n % kHeldPads;
  std::free(held[slot]);
  held[slot] = std::malloc(1 + (n * 2654435761u) % kMaxPad);
}

void* allocate(std::size_t size) {
  if (padding) {
    pad();
  }
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) {
    throw std::bad_alloc();
  }
  return p;
}

}  // namespace

// Every form of new that pairs with the deletes below (not the aligned ones: their own pairs stay).
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 2;
  }
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(argv[1])) {
    if (entry.is_regular_file()) {
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the only thread
  padding = std::getenv("KD_REPLAY_PADDING") != nullptr;
  for (const auto& path : files) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                          std::istreambuf_iterator<char>()};
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  }
  std::printf("%zu inputs, output digest %016" PRIx64 "\n", files.size(),
              kdfuzz::output_digest().value());
  return files.empty() ? 1 : 0;
}
