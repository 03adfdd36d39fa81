// Small readers of the definition texts (column attributes, presentation texts, TVCH texts): each works
// on a cursor into a NUL-terminated text and moves it past what it read. They never read past the NUL.
#pragma once

#include <optional>
#include <string>

#include "platform/types.h"
#include "records/codec/foundation_names.h"

namespace lw::records {

// A text member that may be absent (which is not the same as empty).
using OptionalText = std::optional<std::string>;

inline const char* TextOrNull(const OptionalText& text) { return text ? text->c_str() : nullptr; }
inline bool IsBlankOrTab(char c) { return c == ' ' || c == '\t'; }
inline void SkipBlanks(const char** cursor) {
  while (IsBlankOrTab(**cursor)) ++*cursor;
}

// The decimal digits at the cursor (no sign); 0 and no movement when the cursor is not on a digit.
// Wraps at 32 bits like the unsigned arithmetic it stands for.
u32 ParseDecimal(const char** cursor);

// Up to three numbers "r, g, b" (blanks or tabs around each comma), each cut to its low 8 bits:
// r | g << 8 | b << 16; missing parts are 0.
u32 ParseColour(const char** cursor);

// A value in quotes (to the same mark or the NUL) or up to the next blank, tab or NUL. A non-empty value
// becomes the slot's text, an empty one leaves it absent. Then one more character (the closing mark or
// the blank) is taken unless the cursor is at the NUL. A value that begins with a blank is empty and
// nothing is taken.
void ParseTextValue(OptionalText* slot, const char** cursor);

// The slot becomes a copy of length bytes (stopping early at a NUL byte); length < 0 reads as 0.
void SetTextBytes(OptionalText* slot, const u8* data, i32 length);

// 1 when a and b are equal ignoring ASCII case, else 0 (null equals nothing).
i32 EqualsIgnoringCase(const char* a, const char* b);

// The keyword at the cursor: when the text there begins with one of the keywords (compared ignoring
// case, each written with its '='), the cursor moves over the keyword's name, leaving the '=', and its
// code is returned; else 0 and no movement.
struct TextKeyword {
  const char* text;  // "reftable=" ...
  i32 code;
};
i32 MatchKeyword(const char** cursor, const TextKeyword* keywords, i32 count);

}  // namespace lw::records
