/*
 * Reads the text a wizard page hands back. ParsePageAnswer walks it line by line and matches keys
 * through KeyIs, overwriting plain fields but appending commands in the order they come;
 * PageDecimal turns a command's value into a number held within 32 bits, and SplitPageCall cuts a
 * call at its first bar. Unknown keys are passed over, and nothing here reports an error.
 */
#include "launcher/wizard/page_answer.h"

#include <limits>

namespace lw::launcher {

namespace {

// `want` must be in lower case, as only `key` is folded, and just for ASCII letters.
bool KeyIs(std::string_view key, std::string_view want) {
  if (key.size() != want.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != want[i]) return false;
  }
  return true;
}

}  // namespace

i32 PageDecimal(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  i64 v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Growth stops once v is above the 32-bit maximum: the last step gives at most 21474836479,
    // which an i64 holds, and the digits after it are skipped.
    if (v <= std::numeric_limits<i32>::max()) v = v * 10 + (text[i] - '0');
  }
  if (negative) v = -v;
  if (v > std::numeric_limits<i32>::max()) return std::numeric_limits<i32>::max();
  if (v < std::numeric_limits<i32>::min()) return std::numeric_limits<i32>::min();
  return static_cast<i32>(v);
}

PageAnswer ParsePageAnswer(std::string_view answer) {
  PageAnswer a;
  std::string_view rest = answer;
  while (!rest.empty()) {
    size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    size_t sep = line.find_first_of(":=");
    std::string_view key = line.substr(0, sep);
    std::string_view value = sep == std::string_view::npos ? std::string_view() : line.substr(sep + 1);
    if (KeyIs(key, "user")) {
      a.user = value;
    } else if (KeyIs(key, "pass")) {
      a.pass = value;
    } else if (KeyIs(key, "server")) {
      a.server = value;
    } else if (KeyIs(key, "knsystem")) {
      a.knsystem = value;
    } else if (KeyIs(key, "installindex")) {
      a.installindex = value;
    } else if (KeyIs(key, "installfolder")) {
      a.installfolder = value;
    } else if (KeyIs(key, "closedialog")) {
      i32 v = PageDecimal(value);
      if (v > 0) a.actions.push_back({PageAnswer::Command::kClose, v});
    } else if (KeyIs(key, "finddir")) {
      a.actions.push_back({PageAnswer::Command::kFindDir, 0});
    }
  }
  return a;
}

void SplitPageCall(std::string_view call, std::string* name, std::string* argument) {
  size_t bar = call.find('|');
  *name = std::string(call.substr(0, bar));
  *argument = bar == std::string_view::npos ? std::string() : std::string(call.substr(bar + 1));
}

}  // namespace lw::launcher
