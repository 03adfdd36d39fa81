// The one conversion of 16-bit text (UTF-16, as wide strings come from automation values) to the UTF-8
// this system keeps its text in.
#pragma once

#include <string>
#include <string_view>

namespace lw::foundation {

// UTF-8 of the UTF-16 text: a surrogate pair becomes its 4-byte code point, a lone surrogate (a high one
// without a low one behind it, or a low one alone) becomes U+FFFD, and a NUL stays a NUL byte.
std::string Utf16ToUtf8(std::u16string_view text);

}  // namespace lw::foundation
