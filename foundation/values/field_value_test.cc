/*
 * Pins the observable rules of FieldValue: which type, subtype, storage and length each setter
 * leaves, and how values copy, compare and hash. Most tests set a value through one setter and
 * then read its public fields directly, so a change in the layout or in a subtype shows up here
 * first. Copying is tested against sources that alias the target, because a value owns either
 * inline bytes or a heap block. The tables for comparison and hashing hold exact expected results,
 * including uneven ones that callers may rely on.
 */
#include "foundation/values/field_value.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "foundation/values/value_test_util.h"

using namespace lw::foundation;

namespace {

using valuetest::Bytes;

// The inline area must also hold the terminator, so 231 bytes plus a zero is the longest text that
// stays inline and 232 is the first to go to the heap. Empty text is the odd case: GetStoredBytes
// gives null, while CStr still gives a readable empty string.
TEST(FieldValueTest, TextStaysInlineBelowTheAreaSizeAndIsTerminated) {
  for (u32 n : {0u, 1u, 231u, 232u, 1000u}) {
    SCOPED_TRACE(n);
    std::string text(n, 'x');
    FieldValue v;
    v.SetText(text.data(), n);
    EXPECT_EQ(v.type, kFvBytes);
    EXPECT_EQ(v.subtype, kFvsText);
    EXPECT_EQ(v.length, static_cast<i32>(n));
    EXPECT_EQ(v.storage, n < 232 ? kFvStoreInline : kFvStoreHeap);
    EXPECT_EQ(std::strlen(v.CStr()), n);
    if (n) {
      EXPECT_EQ(v.GetStoredBytes()[n], 0);
    } else {
      EXPECT_EQ(v.GetStoredBytes(), nullptr);
    }
  }
}

// The 1000-byte text needs a heap block, so a storage of 0 after SetLong shows that the setter
// dropped the block instead of only changing the type.
TEST(FieldValueTest, SettersReleaseHeapCopies) {
  std::string text(1000, 't');
  FieldValue v;
  v.SetText(text.data(), 1000);
  v.SetLong(5);
  EXPECT_EQ(v.storage, 0u);
  EXPECT_EQ(v.type, kFvLong);
  EXPECT_EQ(v.subtype, kFvsInteger);
  EXPECT_EQ(v.GetLongRaw(), 5);

  v.SetText(nullptr, 4);
  EXPECT_EQ(v.type, kFvNull);
  EXPECT_EQ(v.subtype, kFvsInteger);  // null data leaves the subtype
}

// Each row runs on a fresh value, so no subtype or length can carry over from the row before.
TEST(FieldValueTest, SetterTable) {
  struct Case {
    const char* name;
    std::function<void(FieldValue&)> set;
    u32 type, subtype;
    i32 get_length;
  };
  // SetGuidFrom skips the first four bytes of its source and keeps the 16 after them; the leading
  // zeros would show up in the memcmp below if the skip were lost.
  const u8 guid[20] = {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // The amount starts at the second word, so the marker in the first shows up if SetMoneyAt reads
  // from the wrong place. The low word comes first: 10000 and 0 make 10000.
  const u32 money_words[3] = {0xDEAD, 10000, 0};
  const Case cases[] = {
      {"null", [](FieldValue& v) { v.SetNull(); }, kFvNull, kFvsRaw, 0},
      {"long", [](FieldValue& v) { v.SetLong(-3); }, kFvLong, kFvsInteger, 4},
      {"long64", [](FieldValue& v) { v.SetLong64(1, 2); }, kFvLong64, kFvsInteger, 8},
      {"money", [](FieldValue& v) { v.SetMoney(1, 0); }, kFvLong64, kFvsMoney, 8},
      {"money at", [&](FieldValue& v) { v.SetMoneyAt(reinterpret_cast<const u8*>(money_words) + 4); }, kFvLong64,
       kFvsMoney, 8},
      {"double", [](FieldValue& v) { v.SetDouble(2.5); }, kFvDouble, kFvsFloat, 8},
      {"date", [](FieldValue& v) { v.SetDate(45000.5); }, kFvDouble, kFvsOleDate, 8},
      {"string", [](FieldValue& v) { v.SetString("abc"); }, kFvBytes, kFvsText, 3},
      {"bytes", [](FieldValue& v) { v.SetBytes("a\0b", 3); }, kFvBytes, kFvsBinary, 3},
      {"now", [](FieldValue& v) { v.SetNow(); }, kFvSystemTime, kFvsStamp, 0},
      {"guid", [&](FieldValue& v) { v.SetGuidFrom(guid); }, kFvSystemTime, kFvsRaw, 0},
      {"relative", [](FieldValue& v) { v.SetEmptyRelative(); }, kFvRelative, kFvsRaw, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FieldValue v;
    c.set(v);
    EXPECT_EQ(v.type, c.type);
    EXPECT_EQ(v.subtype, c.subtype);
    EXPECT_EQ(v.GetLength(), c.get_length);
  }
  FieldValue v;
  v.SetLong64(1, 2);
  // The two-part setter takes the low half first, so (1, 2) is 2 * 2^32 + 1 = 8589934593.
  EXPECT_EQ(v.GetLong64(), (i64{2} << 32) | 1);
  v.SetMoneyAt(reinterpret_cast<const u8*>(money_words) + 4);
  EXPECT_EQ(v.GetLong64(), 10000);
  v.SetGuidFrom(guid);
  EXPECT_EQ(std::memcmp(v.data, guid + 4, 16), 0);
  v.SetEmptyRelative();
  EXPECT_STREQ(v.CStr(), "");
  EXPECT_EQ(v.GetStoredBytes(), nullptr);
  // Only the leading digit counts, so "4x" gives 4. The "9" after it is not accepted and leaves
  // the earlier hint in place.
  v.SetHintFromDigit("4x");
  EXPECT_EQ(v.hint, 4u);
  v.SetHintFromDigit("9");
  EXPECT_EQ(v.hint, 4u);
}

// Covers copies where source and target are the same object or share bytes; releasing the old
// storage before reading the source would break them.
TEST(FieldValueTest, AssignCopiesAndIsSafeAgainstItself) {
  std::string long_text(500, 'h');
  FieldValue heap;
  heap.SetBytes(long_text.data(), 500);
  FieldValue copy;
  copy.Assign(heap);
  EXPECT_EQ(copy.subtype, kFvsText);  // byte strings always arrive as text
  EXPECT_EQ(Bytes(copy), long_text);
  // Different addresses prove a deep copy, so either value can be released without harming the
  // other.
  EXPECT_NE(copy.GetStoredBytes(), heap.GetStoredBytes());

  heap.Assign(heap);
  EXPECT_EQ(Bytes(heap), long_text);
  FieldValue& alias = heap;
  heap = alias;
  EXPECT_EQ(Bytes(heap), long_text);

  // SetText from bytes inside the value itself, inline and on the heap.
  heap.SetText(heap.GetStoredBytes() + 10, 300);
  EXPECT_EQ(Bytes(heap), std::string(300, 'h'));
  // The source lies in the value's own heap block, while the 20-byte result fits inline, so the
  // block must outlive the copy.
  heap.SetText(heap.GetStoredBytes() + 1, 20);
  EXPECT_EQ(Bytes(heap), std::string(20, 'h'));
  FieldValue small;
  small.SetString("0123456789");
  // Here source and target overlap within the inline area: five bytes from offset 2 of
  // "0123456789" move to the front as "23456".
  small.SetText(small.GetStoredBytes() + 2, 5);
  EXPECT_EQ(Bytes(small), "23456");

  FieldValue num;
  num.SetMoney(123456);
  FieldValue num_copy(num);
  EXPECT_TRUE(num_copy.SameAs(num));
  EXPECT_EQ(num_copy.subtype, kFvsMoney);

  FieldValue moved(std::move(copy));
  EXPECT_EQ(Bytes(moved), long_text);
  EXPECT_EQ(copy.type, kFvUnset);  // NOLINT: checking the moved-from state

  // A relative value copies to an independent one whose bytes sit in the copy.
  FieldValue rel;
  rel.SetEmptyRelative();
  FieldValue rel_copy(rel);
  EXPECT_EQ(rel_copy.type, kFvRelative);
  EXPECT_EQ(rel_copy.GetByteCount(), 0);
}

TEST(FieldValueTest, BitStringsKeepTheirBits) {
  FieldValue bits;
  const u8 raw[2] = {0xA5, 0x03};
  bits.SetBytes(raw, 2);
  bits.type = kFvBits;
  // For kFvBits the length field counts bits while GetLength counts bytes, rounded up: 10 bits
  // give 2. A copy has to keep the 10, or the number of used bits in the last byte is lost.
  bits.length = 10;  // ten bits in two bytes
  EXPECT_EQ(bits.GetLength(), 2);
  FieldValue copy(bits);
  EXPECT_EQ(copy.type, kFvBits);
  EXPECT_EQ(copy.length, 10);
  EXPECT_EQ(std::memcmp(copy.GetData(), raw, 2), 0);
  // Changing only the subtype must not make two equal bit strings differ.
  bits.subtype = kFvsText;
  EXPECT_TRUE(copy.SameAs(bits));
}

// SameAs is strict about the type, so a 32-bit 5 is not a 64-bit 5, yet unset and empty text count
// as the same. Doubles match within a small tolerance, as 0.1 + 0.2 is not exactly 0.3. Infinity
// needs care, because inf - inf is NaN and a test on the difference alone would fail.
TEST(FieldValueTest, SameAsTable) {
  auto lng = [](i32 x) { FieldValue v; v.SetLong(x); return v; };
  auto l64 = [](i64 x) { FieldValue v; v.SetLong64(x); return v; };
  auto dbl = [](f64 x) { FieldValue v; v.SetDouble(x); return v; };
  auto txt = [](const char* s) { FieldValue v; v.SetString(s); return v; };
  const f64 nan = std::numeric_limits<f64>::quiet_NaN();
  const f64 inf = std::numeric_limits<f64>::infinity();
  struct Case {
    const char* name;
    FieldValue a, b;
    i32 same;
  };
  const Case cases[] = {
      {"long 5 / long 5", lng(5), lng(5), 1},
      {"long 5 / long 6", lng(5), lng(6), 0},
      {"long 5 / long64 5", lng(5), l64(5), 0},
      {"unset / empty text", FieldValue(), txt(""), 1},
      {"0.1+0.2 / 0.3", dbl(0.1 + 0.2), dbl(0.3), 1},
      {"1.0 / 1.1", dbl(1.0), dbl(1.1), 0},
      {"nan / nan", dbl(nan), dbl(nan), 0},
      {"inf / inf", dbl(inf), dbl(inf), 1},
      {"1e300 / 1.0000001e300", dbl(1e300), dbl(1.0000001e300), 0},
      {"text / text", txt("abc"), txt("abc"), 1},
      {"text / other text", txt("abc"), txt("abd"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a.SameAs(c.b), c.same);
  }
}

// Unlike SameAs, Equals matches across types, so the number 5 equals the text "5". It is not
// symmetric: empty text equals null, but null does not equal empty text, so the order of the
// operands matters.
TEST(FieldValueTest, EqualsAndPredicates) {
  FieldValue five, text5, empty, null;
  five.SetLong(5);
  text5.SetString("5");
  empty.SetString("");
  null.SetNull();
  EXPECT_EQ(five.Equals(text5), 1);
  EXPECT_EQ(empty.Equals(null), 1);
  EXPECT_EQ(null.Equals(empty), 0);
  EXPECT_EQ(text5.EqualsText("5"), 1);
  EXPECT_EQ(text5.EqualsText("55"), 0);

  FieldValue zero64;
  zero64.SetLong64(0);
  // IsZero answers 0 for a 64-bit zero, but 1 for a 32-bit zero, empty text and null.
  EXPECT_EQ(zero64.IsZero(), 0);
  FieldValue zero;
  zero.SetLong(0);
  EXPECT_EQ(zero.IsZero(), 1);
  EXPECT_EQ(empty.IsZero(), 1);
  EXPECT_EQ(null.IsZero(), 1);

  FieldValue hello, he;
  hello.SetString("hello");
  he.SetString("he");
  EXPECT_EQ(hello.StartsWith(he), 1);
  EXPECT_EQ(he.StartsWith(hello), 0);
  // An empty prefix does not count as a match, unlike the usual string rule.
  EXPECT_EQ(hello.StartsWith(empty), 0);
  EXPECT_EQ(null.StartsWith(he), 0);

  EXPECT_TRUE(text5.IsText());
  FieldValue date;
  date.SetDate(1.0);
  EXPECT_TRUE(date.IsDate());

  u32 words[3] = {9, 9, 9};
  five.CopyToWords(words, 3);
  EXPECT_EQ(words[0], 5u);
  // Words beyond the value are cleared, not left alone: the 9 stored here before becomes 0.
  EXPECT_EQ(words[1], 0u);
  null.CopyToWords(words, 2);
  EXPECT_EQ(words[0], 0u);
}

TEST(FieldValueTest, HashTable) {
  FieldValue v;
  v.SetString("abcde");
  // This is the little-endian word of "abcd", 0x64636261, plus 0x65 for the remaining "e".
  EXPECT_EQ(v.Hash(), 0x646362C6u);
  v.SetLong(77);
  EXPECT_EQ(v.Hash(), 77u);
  v.SetLong64((i64{3} << 32) | 5);
  // The halves are combined by exclusive or: 3 ^ 5 = 6.
  EXPECT_EQ(v.Hash(), 6u);
  v.SetNull();
  EXPECT_EQ(v.Hash(), 1u);
  v.SetString("");
  EXPECT_EQ(v.Hash(), 1u);
  FieldValue money, dbl;
  money.SetMoney(25000);
  dbl.SetDouble(2.5);
  // Money of 25000 units of 1/10000 is 2.5, so it must hash like the double 2.5.
  EXPECT_EQ(money.Hash(), dbl.Hash());
  EXPECT_EQ(dbl.Hash() & 0xFF, 0u);
  SystemTime st{2024, 3, 0, 15, 10, 30, 5, 7};
  v.SetSystemTime(st);
  // The fields are paired into words, the first of each pair in the high half, and joined by
  // exclusive or, with the milliseconds alone. The day of the week is 0 here, so this result says
  // nothing about it.
  EXPECT_EQ(v.Hash(), ((30u << 16) | 5) ^ ((15u << 16) | 10) ^ ((2024u << 16) | 3) ^ 7u);
}

TEST(FieldValueTest, NamedValueCopiesNameAndValue) {
  NamedFieldValue a;
  a.SetName("price");
  a.word = 7;
  a.value.SetString("12.50");
  NamedFieldValue b(&a);
  EXPECT_STREQ(b.name, "price");
  // The copy must own its name, since sharing the pointer would tie it to the lifetime of a. A
  // null source is allowed and leaves the name null.
  EXPECT_NE(b.name, a.name);
  EXPECT_EQ(b.word, 7u);
  EXPECT_EQ(Bytes(b.value), "12.50");
  NamedFieldValue c(nullptr);
  EXPECT_EQ(c.name, nullptr);
}

}  // namespace
