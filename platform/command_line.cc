/*
 * Turns an argument list into one line of text and back. The joiner quotes only where the splitter
 * would otherwise lose or divide an argument, and both count runs of backslashes, because their
 * meaning depends on whether a quote follows.
 */
#include "platform/command_line.h"

namespace plat {

namespace {

bool NeedsQuotes(const std::string& arg) {
  if (arg.empty()) return true;
  return arg.find_first_of(" \t\n\v\"") != std::string::npos;
}

void AppendQuoted(const std::string& arg, std::string* out) {
  out->push_back('"');
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // One backslash before a quote gives 1 * 2 + 1 = 3 here; the quote itself is added below.
    if (c == '"') {
      // Backslashes before a quote are doubled and the quote itself is escaped.
      out->append(backslashes * 2 + 1, '\\');
    } else {
      out->append(backslashes, '\\');
    }
    backslashes = 0;
    out->push_back(c);
  }
  // Trailing backslashes are doubled so that the closing quote stays a closing quote.
  out->append(backslashes * 2, '\\');
  out->push_back('"');
}

}  // namespace

std::string JoinCommandLine(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out.push_back(' ');
    if (NeedsQuotes(args[i])) {
      AppendQuoted(args[i], &out);
    } else {
      out += args[i];
    }
  }
  return out;
}

std::vector<std::string> SplitCommandLine(std::string_view text) {
  std::vector<std::string> args;
  size_t i = 0;
  const size_t n = text.size();
  while (true) {
    while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i >= n) break;
    std::string arg;
    bool in_quotes = false;
    while (i < n) {
      char c = text[i];
      if (!in_quotes && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        size_t count = 0;
        while (i < n && text[i] == '\\') {
          ++count;
          ++i;
        }
        // Three backslashes and a quote give one backslash and a literal quote; four give two, and
        // the quote then opens or closes a group.
        if (i < n && text[i] == '"') {
          arg.append(count / 2, '\\');
          if (count % 2 == 1) {
            arg.push_back('"');
            ++i;
          }
          // An even count leaves the quote to the group handling below.
        } else {
          arg.append(count, '\\');
        }
        continue;
      }
      if (c == '"') {
        // This must be tested before the toggle, or the pair would close and reopen the group and
        // the quote would be lost.
        if (in_quotes && i + 1 < n && text[i + 1] == '"') {
          arg.push_back('"');
          i += 2;
          continue;
        }
        in_quotes = !in_quotes;
        ++i;
        continue;
      }
      arg.push_back(c);
      ++i;
    }
    // Pushed even when empty, so a bare pair of quotes yields one empty argument.
    args.push_back(std::move(arg));
  }
  return args;
}

}  // namespace plat
