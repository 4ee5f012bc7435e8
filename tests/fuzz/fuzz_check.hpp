#pragma once
// Shared by the fuzz targets: the input as text, and a check that ends the run like a crash (so that
// libFuzzer keeps the input) when a property of the code under test does not hold.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#define FUZZ_CHECK(condition)                                                              \
  do {                                                                                     \
    if (!(condition)) {                                                                    \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                        \
    }                                                                                      \
  } while (0)

namespace fuzz {

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Deterministic chunk sizes (1 to 64 bytes) derived from the input, so that a mutation also moves the
// points where a reader sees its input split.
class ChunkSizes {
 public:
  explicit ChunkSizes(std::string_view input) {
    for (unsigned char c : input) state_ = state_ * 31 + c;
    state_ |= 1;
  }
  std::size_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return 1 + static_cast<std::size_t>(state_ % 64);
  }

 private:
  std::uint64_t state_ = 0x9E3779B97F4A7C15ull;
};

}  // namespace fuzz
