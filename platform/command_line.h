// Joining and splitting command-line text by the Windows quoting rules, so that engines and restart
// texts written for Windows keep their meaning. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace plat {

// Joins arguments with single blanks. An argument that is empty or holds a blank, tab, newline or quote
// is quoted, so that an argument of blanks still reads back as one argument.
std::string JoinCommandLine(const std::vector<std::string>& args);

// Splits argument text (without a program name): blanks and tabs separate; "..." groups; backslashes
// are literal unless they precede a quote (2n backslashes + quote give n backslashes and open or close
// a group, 2n+1 give n backslashes and a literal quote); inside a group a doubled quote is a literal
// quote.
std::vector<std::string> SplitCommandLine(std::string_view text);

}  // namespace plat
