// RString: the library's 8-bit string. A string holds a pointer to a reference-counted heap block; copies
// share the block and the first change through any sharer gives that sharer a private copy. Taking and
// dropping shares, the copy-on-write split, assignment and growth run under one process-wide string lock.
//
// One RString object is not safe for use by two threads at once; different objects that share a block may
// be used by different threads.
//
// The text may hold any byte; a NUL always follows it, so GetText() can be handed to C routines (which see
// the text up to its first embedded NUL).
#pragma once

#include <cstdarg>
#include <cstdio>

#include "foundation/values/rdatetime_types.h"
#include "platform/types.h"

namespace lw::foundation {

class FieldValue;

class RString {
 public:
  static constexpr i32 kDefaultReserve = 100;

  RString() = default;
  RString(const RString& other);
  RString(RString&& other) noexcept;
  RString(const char* text);  // NOLINT: implicit like a C string; null or "" gives no block
  RString(const char* data, i32 n);
  explicit RString(const FieldValue& value);
  // Reads the stream from its current position to its end; the stream stays open. Empty for a null or
  // exhausted stream, and for more than fits an i32 length.
  explicit RString(FILE* stream);
  virtual ~RString();

  // ---- Assignment ----
  RString& operator=(const RString& other);
  RString& operator=(RString&& other) noexcept;
  RString& operator=(const char* text);  // null empties
  void Assign(const char* begin, const char* end);
  void Assign(const char* data, i32 n);  // n <= 0 empties; data may lie inside this string's text
  void SetLong(i32 v);                   // decimal text; the number is cached for AsLong
  void AssignValue(const FieldValue& value);

  // ---- Appending and inserting ----
  // Appends n bytes (n < 1: nothing). A new length that would not fit the block format is refused and the
  // string stays unchanged.
  void Append(const char* data, i32 n);
  void AppendData(const char* data, i32 n) { Append(data, n); }
  void Append(const char* text);
  RString& operator+=(const char* text);
  RString& operator+=(const RString& other);
  RString& operator+=(char c);
  void AppendSpaces(i32 n);
  // Inserts bytes before the text; n < 0 means strlen(data) (0 for null). The new block is exactly full.
  void Prepend(const char* data, i32 n);

  // ---- Access ----
  i32 GetLength() const;
  i32 IsEmpty() const;
  const char* GetData() const;  // null without a block
  const char* GetText() const;  // never null
  const char* GetCStr() const { return GetText(); }
  char GetAt(i32 i) const;      // 0 out of range
  i32 CountChar(char c) const;
  i32 AsLong();                 // leading decimal integer, clamped to 32 bits; cached
  f64 AsDouble() const;         // leading floating-point number (C locale); 0 for an empty string
  void EnsureTerminated();
  // A private block with room for at least n bytes of text, for callers that fill text in place; finish
  // with ReleaseBuffer(length). Returns null when no block could be made.
  char* GetBufferForWrite(i32 n);
  void ReleaseBuffer(i32 new_length);

  // Growth reserve: spare bytes a new block receives beyond the text (0 grows as if it were 100).
  i32 GetReserve() const { return reserve_; }
  void SetReserve(i32 reserve) { reserve_ = reserve < 0 ? 0 : reserve; }
  i32 GetCapacity() const;  // 0 without a block

  // ---- Comparison ----
  // An empty string against null or "" is 0, against anything else 1; a non-empty string against null is 1;
  // otherwise -1, 0 or 1 by unsigned bytes.
  i32 Compare(const char* text) const;
  // Both empty 0; exactly one empty 1 (in either order); otherwise -1, 0 or 1.
  i32 Compare(const RString& other) const;
  // An empty string: 0 against null, 1 against anything else ("" included). A non-empty string against
  // null or "": 1. Otherwise an ASCII case-blind comparison (0 = equal).
  i32 CompareNoCase(const char* text) const;
  i32 CompareNoCase(const char* text, i32 n) const;
  bool operator==(const RString& other) const { return Compare(other) == 0; }
  bool operator!=(const RString& other) const { return Compare(other) != 0; }
  bool operator==(const char* text) const { return Compare(text) == 0; }
  bool operator!=(const char* text) const { return Compare(text) != 0; }

  // ---- Search and extraction ----
  i32 Find(const char* text) const;  // index, or -1 (also for an empty string)
  RString Mid(i32 start) const;
  RString Left(i32 n) const;
  RString Right(i32 n) const;
  RString SpanIncluding(const char* set) const;
  RString SpanExcluding(const char* set) const;

  // ---- In-place changes (each first makes the block private) ----
  void Detach();
  void Empty();
  void DropRight(i32 n);
  void TrimLeft();
  void TrimRight();
  void MakeLower();
  void MakeUpper();
  void MakeReverse();
  // printf-style, numbers in the C locale. Output of more than 3,000,000 bytes leaves the text unchanged.
  void Format(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void FormatV(const char* format, va_list args) __attribute__((format(printf, 2, 0)));

  // ---- Digests and dates ----
  void MD5Hex(char* out33) const;       // 32 lower-case hex digits and a NUL
  void MD5Digest(u8* out16) const;
  SystemTime AsSystemTime() const;      // the text parsed as a date; all zero when it is no date

  // ---- Text utilities (defined with the text helpers) ----
  void HtmlEncode(i32 flags);
  void XmlEscape();
  void UrlEncode(i32 flags);
  void UrlDecode();
  void FoldUtf8Punctuation();
  void BreakXmlTags();
  void Replace(char from, char to);
  void RemoveBlanks();
  void MakeProperCase();
  void CapitalizeWords();
  void MakeSentenceCase();
  i32 FindOneOf(const char* set) const;
  i32 IsInteger() const;
  i32 CopyPrefix40(char* out) const;
  void AssignQuoted(const char** cursor);
  RString NextToken();
  RString NextCsvField();
  i32 ListContains(const FieldValue& value) const;
  i32 ListContainsNumber(i32 number, const char* separators) const;
  i32 IsTodayFlagged() const;
  RString FormatWithMask(RString mask) const;
  void EncodeBase64();
  void EncodeBase64Url();
  void DecodeBase64();
  void DecodeBase64Url();
  RString XorWithKey(const char* key, i32 encode) const;
  RString XorWithKeyDecoded(const char* key, i32 decode) const;
  RString HmacSha256Hex(const char* key_hex) const;
  i32 EndsWithResult(const char* s) const;
  i32 ToBool(i32 default_value) const;
  i32 CopyCyclic(i32 start, char* out, i32 count) const;

  struct Block;  // opaque: the shared text block

 private:
  bool DetachForWrite();

  i32 reserve_ = kDefaultReserve;
  Block* block_ = nullptr;
  i32 cached_valid_ = 0;
  i32 cached_ = 0;
};

}  // namespace lw::foundation
