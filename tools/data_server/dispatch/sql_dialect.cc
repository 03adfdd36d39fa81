/*
 * Turns dialect SQL into text SQLite can run, in one pass from left to right that copies the input
 * to the output and notes where each token began there. Those positions let a later "ignore case"
 * go back and replace an operand already written. Bare date text is only quoted during the pass;
 * it is read when SQLite calls the registered function, which hands it to ReadDialectDate with the
 * current time. PrepareDialect must have run on the connection before rewritten text that uses the
 * function or the schema "zn" is prepared.
 */
#include "tools/data_server/dispatch/sql_dialect.h"

#include <sqlite3.h>
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <vector>

namespace lw::data_server {

namespace {

enum class Kind { kWord, kLiteral, kOther };

struct Token {
  Kind kind;
  size_t outStart;  // where the token begins in the output
  std::string text;
};

// '.' and '$' count as word characters, so "zn.t.n" is one operand and "jov$date" one name. The
// cast is needed because isalnum is undefined for negative char values.
bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || c == '.'; }

// The lengths are compared first, so the view needs no NUL and "lik" does not match "like".
bool SameWord(std::string_view a, const char* b) {
  return a.size() == std::char_traits<char>::length(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

size_t SkipSpaces(const std::string& s, size_t i) {
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

std::string Quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// Text that cannot be read gives NULL, and a comparison with NULL is not true, so such a condition
// selects no rows. SQLITE_TRANSIENT makes SQLite copy the result, since the local string dies on
// return.
void JovDate(sqlite3_context* context, int, sqlite3_value** args) {
  const unsigned char* text = sqlite3_value_text(args[0]);
  if (!text) {
    sqlite3_result_null(context);
    return;
  }
  const std::string date = ReadDialectDate(reinterpret_cast<const char*>(text), static_cast<long long>(time(nullptr)));
  if (date.empty()) {
    sqlite3_result_null(context);
  } else {
    sqlite3_result_text(context, date.c_str(), static_cast<int>(date.size()), SQLITE_TRANSIENT);
  }
}

// 0 for an unknown name, which the range check on the month then refuses.
int MonthNumber(std::string_view name) {
  static const char* kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  for (int i = 0; i < 12; ++i) {
    if (SameWord(name, kMonths[i])) return i + 1;
  }
  return 0;
}

}  // namespace

// Works from the end of the text to its front: offsets first, then a time of day, then the date
// itself. The offsets are summed and added to the day of the month at the end.
std::string ReadDialectDate(const std::string& input, long long now) {
  std::string text = input;
  int offset = 0;
  // Trailing offsets: [+Nd] or [-Nd], any number of them.
  while (!text.empty() && text.back() == ']') {
    const size_t open = text.rfind('[');
    if (open == std::string::npos) return "";
    int days = 0;
    char sign = 0;
    char unit = 0;
    char extra = 0;
    // Exactly three conversions must succeed; a fourth means that text follows the bracket. A
    // second sign is refused through days < 0: "[+-1d]" reads as -1.
    if (std::sscanf(text.c_str() + open, "[%c%d%c]%c", &sign, &days, &unit, &extra) != 3 ||
        (sign != '+' && sign != '-') || (unit != 'd' && unit != 'D') || days < 0 || days > 100000) {
      return "";
    }
    // Offsets add up from right to left: "today[-1d][+3d]" gives +3, then -1, so +2 days.
    offset += sign == '+' ? days : -days;
    text.erase(open);
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  // A time of day after the date is read and dropped.
  const size_t blank = text.find(' ');
  if (blank != std::string::npos) {
    int h = 0, m = 0, s = 0;
    // Hours and minutes are required and seconds are optional, so "10:30" passes with two
    // conversions.
    if (std::sscanf(text.c_str() + blank + 1, "%d:%d:%d", &h, &m, &s) < 2) return "";
    text.erase(blank);
  }
  std::tm day{};
  const time_t clock = static_cast<time_t>(now);
  if (SameWord(text, "today") || SameWord(text, "yesterday")) {
    gmtime_r(&clock, &day);
    day.tm_hour = 12;
    day.tm_min = day.tm_sec = 0;
    // The day may become 0 here; timegm turns 0 March 2021 into 28 February.
    if (SameWord(text, "yesterday")) --day.tm_mday;
  } else {
    int d = 0, y = 0, m = 0;
    char month[4] = {};
    char tail = 0;
    // The length check demands padded fields: "2020-3-1" has only 8 characters and matches no
    // later pattern either. A failed attempt may leave numbers behind, but the pattern that
    // succeeds sets day, month and year again.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &tail) == 3 && text.size() == 10) {
    } else if (std::sscanf(text.c_str(), "%2d-%3[A-Za-z]-%4d%c", &d, month, &y, &tail) == 3) {
      m = MonthNumber(month);
    } else if (std::sscanf(text.c_str(), "%2d/%2d/%4d%c", &d, &m, &y, &tail) == 3) {
    } else {
      return "";
    }
    if (m < 1 || m > 12 || d < 1 || d > 31 || y < 1 || y > 9999) return "";
    day.tm_year = y - 1900;
    day.tm_mon = m - 1;
    day.tm_mday = d;
    day.tm_hour = 12;
  }
  day.tm_mday += offset;
  // timegm carries days beyond the month's end into the next month and works in UTC, so the local
  // time zone cannot shift the date.
  const time_t normalized = timegm(&day);
  std::tm out{};
  gmtime_r(&normalized, &out);
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", out.tm_year + 1900, out.tm_mon + 1, out.tm_mday);
  return buffer;
}

std::string RewriteDialect(const std::string& sql) {
  std::string out;
  // Blanks and comments are not recorded, so looking back from "ignore case" finds the operands
  // directly.
  std::vector<Token> tokens;
  size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      out += c;
      ++i;
    } else if (c == '\'') {
      size_t j = i + 1;
      while (j < sql.size()) {
        if (sql[j] == '\'') {
          if (j + 1 < sql.size() && sql[j + 1] == '\'') {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      j = j < sql.size() ? j + 1 : j;  // an open literal runs to the end: SQLite refuses it
      tokens.push_back({Kind::kLiteral, out.size(), sql.substr(i, j - i)});
      out += tokens.back().text;
      i = j;
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      // A comment runs to the end of the line, copied as it is: SQLite shows its real effect.
      const size_t end = sql.find('\n', i);
      if (end == std::string::npos) {
        out += sql.substr(i);
        break;
      }
      out += sql.substr(i, end - i);
      // The newline stays for the next turn, so SQLite sees the comment end where it did.
      i = end;
    } else if (IsWordChar(c)) {
      size_t j = i;
      while (j < sql.size() && IsWordChar(sql[j])) ++j;
      const std::string word = sql.substr(i, j - i);
      const size_t open = SkipSpaces(sql, j);
      // An argument that is already quoted is left to the ordinary word branch, so it is not
      // quoted twice.
      if (SameWord(word, "jov$date") && open < sql.size() && sql[open] == '(' &&
          SkipSpaces(sql, open + 1) < sql.size() && sql[SkipSpaces(sql, open + 1)] != '\'') {
        // Everything up to the first ')' is the date text, brackets and dashes included. Without a
        // ')' the name is copied as a plain word.
        const size_t close = sql.find(')', open + 1);
        if (close != std::string::npos) {
          tokens.push_back({Kind::kOther, out.size(), "jov$date()"});
          out += "jov$date(" + Quote(std::string_view(sql).substr(open + 1, close - open - 1)) + ")";
          i = close + 1;
          continue;
        }
      }
      if (SameWord(word, "ignore")) {
        const size_t next = SkipSpaces(sql, j);
        size_t end = next;
        while (end < sql.size() && IsWordChar(sql[end])) ++end;
        if (next > j && SameWord(std::string_view(sql).substr(next, end - next), "case")) {
          const size_t n = tokens.size();
          // LIKE pays no heed to a collation in SQLite, so both sides are lowered instead. For n
          // like '%a%' the output is cut back to where n began and written again as lower(n) like
          // lower('%a%').
          if (n >= 3 && tokens[n - 1].kind == Kind::kLiteral && SameWord(tokens[n - 2].text, "like") &&
              tokens[n - 3].kind == Kind::kWord) {
            const std::string lhs = tokens[n - 3].text;
            const std::string literal = tokens[n - 1].text;
            out.resize(tokens[n - 3].outStart);
            out += "lower(" + lhs + ") like lower(" + literal + ")";
          } else {
            out += "COLLATE NOCASE";
          }
          tokens.push_back({Kind::kOther, out.size(), "ignore case"});
          i = end;
          continue;
        }
      }
      tokens.push_back({Kind::kWord, out.size(), word});
      out += word;
      i = j;
    } else {
      size_t j = i + 1;
      if (c == '<' || c == '>' || c == '=' || c == '!') {
        while (j < sql.size() && (sql[j] == '<' || sql[j] == '>' || sql[j] == '=' || sql[j] == '!')) ++j;
      }
      tokens.push_back({Kind::kOther, out.size(), sql.substr(i, j - i)});
      out += tokens.back().text;
      i = j;
    }
  }
  return out;
}

int PrepareDialect(sqlite3* db) {
  // The schema must be attached before a seed can create tables in it.
  int rc = sqlite3_exec(db, "ATTACH ':memory:' AS zn; PRAGMA case_sensitive_like = ON;", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return rc;
  return sqlite3_create_function(db, "jov$date", 1, SQLITE_UTF8, nullptr, JovDate, nullptr,
                                 nullptr);
}

}  // namespace lw::data_server
