// A bounded mutation run of the fuzz entry in field_value_fuzz.cc, so every build exercises the wire
// decoders and the date parser with malformed input (under the sanitizers in the checked build).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "foundation/values/field_value_fuzz.cc"  // NOLINT: the fuzz entry's one body
#include "gtest/gtest.h"
#include "foundation/values/value_test_util.h"
#include "platform/testing/fake_clock.h"

using namespace lw::foundation;

namespace {

using valuetest::FixedNow;

// Properties of a decoded wire field that hold for any input, checked in every build (the fuzz entry
// above relies on the sanitizers, which the optimised build does not have): text forms end inside their
// buffers, the compact form stays inside its room, a text field is no longer than its bytes, the JSON
// escape leaves no raw control character or bare quote, and a copy hashes as the original.
::testing::AssertionResult DecodedFieldIsSound(const std::vector<u8>& input) {
  if (input.empty()) return ::testing::AssertionSuccess();
  const char letter = static_cast<char>(input[0]);
  const std::vector<u8> field(input.begin() + 1, input.end());
  const i32 n = static_cast<i32>(field.size());
  FieldValue v;
  v.DecodeWire(letter, n ? field.data() : nullptr, n);
  char text[64];
  for (i32 iso : {0, 1}) {
    std::memset(text, 'Z', sizeof text);
    const i32 got = iso ? v.ToIsoText(text, sizeof text, 1) : FieldValue(v).ToText(text, sizeof text);
    if (got < 0 || got >= static_cast<i32>(sizeof text) || std::memchr(text, 0, sizeof text) == nullptr) {
      return ::testing::AssertionFailure() << "text form " << iso << " runs out of its buffer (" << got << ")";
    }
  }
  u8 compact[300];
  u8* cursor = compact + 100;
  const i32 encoded = v.EncodeCompact(&cursor, compact + 140);
  if (encoded == 1 ? (cursor <= compact + 100 || cursor > compact + 140) : cursor != compact + 100) {
    return ::testing::AssertionFailure() << "compact form outside its room";
  }
  if (letter == 's' && v.GetLength() > n) return ::testing::AssertionFailure() << "text longer than its bytes";
  FieldValue escaped;
  v.EscapeJson(&escaped);
  if (escaped.type == kFvBytes) {
    // A JSON string (quoted, no raw control byte, every inner quote escaped), or a number's text, which
    // goes out unquoted and so holds neither.
    const u8* e = escaped.GetStoredBytes();
    const i32 len = escaped.GetByteCount();
    const bool number = escaped.subtype == kFvsPreformatted;
    if (!number && (e == nullptr || len < 2 || e[0] != '"' || e[len - 1] != '"')) {
      return ::testing::AssertionFailure() << "escaped JSON is not a quoted string";
    }
    for (i32 i = number ? 0 : 1; e != nullptr && i < (number ? len : len - 1); ++i) {
      if (e[i] < 0x20) return ::testing::AssertionFailure() << "raw control byte in escaped JSON";
      if (e[i] == '\\') {
        ++i;  // the escaped character
      } else if (e[i] == '"') {
        return ::testing::AssertionFailure() << "bare quote in escaped JSON";
      }
    }
  }
  // A copy carries every type the value model knows; one of a type it does not know copies as released.
  const bool known_type = v.type == kFvUnset || v.type == kFvNull || v.type == kFvLong || v.type == kFvLong64 ||
                          v.type == kFvDouble || v.type == kFvBrokenTime || v.type == kFvSystemTime ||
                          v.type == kFvBits || v.type == kFvBytes || v.type == kFvRelative;
  FieldValue copy(v);
  if (known_type && copy.Hash() != v.Hash()) return ::testing::AssertionFailure() << "a copy hashes differently";
  return ::testing::AssertionSuccess();
}

std::vector<std::vector<u8>> Seeds() {
  auto bytes = [](char letter, const std::string& s) {
    std::vector<u8> v(s.size() + 1);
    v[0] = static_cast<u8>(letter);
    std::copy(s.begin(), s.end(), v.begin() + 1);
    return v;
  };
  return {
      bytes('#', std::string("\x0A\x07\x12\x34", 4)),
      bytes('#', std::string("\x7F\x1F\x01\x02\x03\x04\x99\x99\x99\x99", 10)),
      bytes('.', std::string("\x05\x9E\x1F\x4C", 4)),
      bytes('y', std::string("\xE8\x07\x03\x0F\x0A\x1E\x05\x00\x00UTC\0\0\0", 15)),
      bytes('j', std::string("\x00\x03\x04\x01\x2A\x00\x00\x00", 8)),
      bytes('j', std::string("\x0F\x01\x02\x03\x04\x80\x07\x00\x00\x00" "abc", 13)),
      bytes('E', "\x01\x02\x03\x04"),
      bytes('i', "\x00\x00\x00\x00\x00\x00\xF8\x7F"),
      bytes('s', "2020-01-05T10:20:30"),
      bytes('s', "jan 5, 2020 10:30"),
      bytes('s', "2020|1|5|10|20|30|400"),
      bytes('s', "13/12/2021 08:00:00"),
      bytes('s', "45000.5"),
      bytes('\x81', "-42"),
  };
}

TEST(FieldValueFuzzTest, MutatedWireFieldsAndDateTexts) {
  plat::test_support::FakeClock clock;
  clock.SetWallMs(FixedNow());
  std::mt19937 rng(12345);
  const auto seeds = Seeds();
  for (const auto& seed : seeds) {
    LLVMFuzzerTestOneInput(seed.data(), seed.size());
    EXPECT_TRUE(DecodedFieldIsSound(seed));
  }
  for (int round = 0; round < 60000; ++round) {
    std::vector<u8> input = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      switch (rng() % 4) {
        case 0:  // flip a byte
          if (!input.empty()) input[rng() % input.size()] = static_cast<u8>(rng());
          break;
        case 1:  // truncate
          if (!input.empty()) input.resize(rng() % input.size() + 1);
          break;
        case 2:  // insert
          input.insert(input.begin() + static_cast<std::ptrdiff_t>(rng() % (input.size() + 1)),
                       static_cast<u8>("0123456789-/:|. tjanTUC"[rng() % 23]));
          break;
        default:  // change the letter
          input[0] = static_cast<u8>(rng());
          break;
      }
    }
    LLVMFuzzerTestOneInput(input.data(), input.size());
    ASSERT_TRUE(DecodedFieldIsSound(input)) << "round " << round << ", input " << ::testing::PrintToString(input);
  }
}

}  // namespace
