// Seeded mutation of record bytes for the reader robustness tests: byte flips, bytes from a chosen set
// (type codes, separators), extreme length words, truncations and inserted bytes. The same seed gives
// the same mutations on every run, so a failing iteration can be replayed.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <random>
#include <span>
#include <vector>

#include "platform/types.h"
#include "records/codec/record_format.h"
#include "records/codec/foundation_names.h"

namespace lw::records::rectest {

// One to four edits of a copy of `seed`; `bytes` are the values written or inserted, `lengths` the
// words stored over four bytes in place.
inline std::vector<u8> MutateBytes(const std::vector<u8>& seed, std::span<const u8> bytes,
                                   std::span<const u32> lengths, std::mt19937& rng) {
  std::vector<u8> m = seed;
  int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits && !m.empty(); ++e) {
    size_t at = rng() % m.size();
    switch (rng() % 5) {
      case 0: m[at] ^= static_cast<u8>(1u << (rng() % 8)); break;
      case 1: m[at] = bytes[rng() % bytes.size()]; break;
      case 2:
        if (at + 4 <= m.size()) foundation::StoreU32(m.data() + at, lengths[rng() % lengths.size()]);
        break;
      case 3: m.resize(at); break;
      case 4: m.insert(m.begin() + static_cast<std::ptrdiff_t>(at), bytes[rng() % bytes.size()]); break;
    }
  }
  return m;
}

// The bytes in a heap block of exactly their size, so that a read one past the end is a sanitizer
// error rather than a read of a vector's spare capacity.
class ExactBytes {
 public:
  explicit ExactBytes(const std::vector<u8>& m) : size_(m.size()), block_(new u8[m.empty() ? 1 : m.size()]) {
    if (!m.empty()) std::memcpy(block_.get(), m.data(), m.size());
  }
  const u8* data() const { return block_.get(); }
  u8* data() { return block_.get(); }
  size_t size() const { return size_; }

 private:
  size_t size_;
  std::unique_ptr<u8[]> block_;
};

}  // namespace lw::records::rectest
