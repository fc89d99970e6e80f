// Shared by the fuzz targets: a check that stops the run as a finding, and a
// reader that takes structured values from the fuzzer's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

// An invariant that does not hold is a finding like a crash: abort, so the
// fuzzer keeps the input that shows it.
#define FUZZ_CHECK(condition)                                                                 \
  do {                                                                                        \
    if (!(condition)) {                                                                       \
      std::fprintf(stderr, "invariant failed: %s (%s:%d)\n", #condition, __FILE__, __LINE__); \
      std::abort();                                                                           \
    }                                                                                         \
  } while (0)

namespace brevora::fuzz {

inline std::string_view as_text(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// Consumes the input from the front; once it runs dry every read gives zeros
// and empty strings, so a generator always terminates.
class ByteReader {
 public:
  explicit ByteReader(std::string_view bytes) : bytes_(bytes) {}

  bool empty() const { return bytes_.empty(); }
  uint8_t byte() {
    if (bytes_.empty()) return 0;
    const uint8_t value = static_cast<uint8_t>(bytes_.front());
    bytes_.remove_prefix(1);
    return value;
  }
  size_t below(size_t bound) { return bound == 0 ? 0 : byte() % bound; }
  // Up to the next NUL byte (which is dropped), or the rest.
  std::string field() {
    const size_t end = bytes_.find('\0');
    std::string out(bytes_.substr(0, end));
    bytes_ = end == std::string_view::npos ? std::string_view() : bytes_.substr(end + 1);
    return out;
  }
  std::string bytes(size_t count) {
    std::string out(bytes_.substr(0, count));
    bytes_.remove_prefix(out.size());
    return out;
  }

 private:
  std::string_view bytes_;
};

}  // namespace brevora::fuzz
