// RStringPairs: one name/value pair of the lists the JSON rendering of records collects. The value stays
// inline below 100 characters and moves into an RString from 100 characters on. A pair belongs to the one
// thread that builds its list.
#pragma once

#include "foundation/values/rstring.h"
#include "platform/types.h"

namespace lw::foundation {

struct RStringPairs {
  static constexpr i32 kInline = 100;

  u32 reserved = 0;
  i32 value_length = 0;  // the value is short_value when below 100, else long_value
  RString long_value;
  i32 written = 0;  // set by the writer once the pair has been written out
  char name[kInline] = {};
  char short_value[kInline] = {};

  RStringPairs() { long_value.SetReserve(0); }
  RStringPairs(const RStringPairs&) = delete;
  RStringPairs& operator=(const RStringPairs&) = delete;

  // Copies at most 99 characters of the name; always terminated.
  void SetName(const char* text);
  // A null text is the empty value.
  void SetValue(const char* text);
  // A long value shares the string's block.
  void SetValue(const RString& text);
  // Appends n bytes (n < 0: the length of the NUL-terminated text), moving the value into long_value
  // when it reaches 100 characters.
  void AppendValue(const char* data, i32 n);
  RString GetValue() const;
};

}  // namespace lw::foundation
