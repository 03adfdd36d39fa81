// Text made safe for the inside of a JSON string, as the wizard page receives it.
#pragma once

#include <string>
#include <string_view>

namespace lw::launcher {

// LF -> \n, CR -> \r, backslash doubled, bytes 32-127 other than the double quote copied; a valid UTF-8
// sequence becomes \uXXXX of its code point (a surrogate pair above U+FFFF); every other byte (controls,
// the double quote, bytes of 128-255 that are not part of a valid sequence) becomes \u00xx, lower-case.
std::string JsonEscape(std::string_view text);
// The same, appended.
void AppendJsonEscaped(std::string* out, std::string_view text);

}  // namespace lw::launcher
