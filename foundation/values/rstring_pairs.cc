/*
 * Fills and reads a name/value pair whose value lives in one of two stores, with value_length
 * deciding which one counts. SetValue and AppendValue write the chosen store first and
 * value_length last, and GetValue picks the store by comparing that length with kInline. A value
 * of 99 bytes is therefore read from short_value, one of 100 from long_value.
 */
#include "foundation/values/rstring_pairs.h"

#include <cstring>

namespace lw::foundation {

void RStringPairs::SetName(const char* text) {
  size_t n = text ? strnlen(text, kInline - 1) : 0;
  std::memcpy(name, text ? text : "", n);
  name[n] = '\0';
}

void RStringPairs::SetValue(const char* text) {
  size_t n = text ? std::strlen(text) : 0;
  // A text of INT32_MAX bytes or more is stored as the empty value, so the casts to i32 below
  // cannot overflow.
  if (n >= static_cast<size_t>(INT32_MAX)) n = 0;
  if (n >= static_cast<size_t>(kInline)) {
    long_value.Assign(text, static_cast<i32>(n));
  } else {
    long_value.Empty();
    std::memcpy(short_value, text ? text : "", n);
    short_value[n] = '\0';
  }
  value_length = static_cast<i32>(n);
}

void RStringPairs::SetValue(const RString& text) {
  i32 n = text.GetLength();
  if (n >= kInline) {
    long_value = text;
  } else {
    long_value.Empty();
    if (n > 0) std::memcpy(short_value, text.GetText(), static_cast<size_t>(n));
    short_value[n > 0 ? n : 0] = '\0';
  }
  value_length = n > 0 ? n : 0;
}

void RStringPairs::AppendValue(const char* data, i32 n) {
  if (data == nullptr) return;
  if (n < 0) n = static_cast<i32>(strnlen(data, INT32_MAX - 1));
  if (n == 0 || value_length > INT32_MAX - n) return;
  if (value_length >= kInline) {
    i32 before = long_value.GetLength();
    long_value.Append(data, n);
    if (long_value.GetLength() != before + n) return;  // refused: the value stays as it was
  } else if (value_length + n >= kInline) {
    long_value.Assign(short_value, value_length);
    long_value.Append(data, n);
    // value_length is still below kInline here, so after a refusal GetValue goes on reading the
    // untouched short_value.
    if (long_value.GetLength() != value_length + n) return;
  } else {
    std::memcpy(short_value + value_length, data, static_cast<size_t>(n));
    short_value[value_length + n] = '\0';
  }
  value_length += n;
}

RString RStringPairs::GetValue() const {
  if (value_length >= kInline) return long_value;
  if (value_length < 1) return RString();
  return RString(short_value, value_length);
}

}  // namespace lw::foundation
