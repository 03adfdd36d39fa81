// Tokenising and list tests of RString: quoted texts, blank- and comma-separated tokens, list membership
// and the weekday flags.
#include <strings.h>

#include <cstring>
#include <string>
#include <string_view>

#include "foundation/values/field_value.h"
#include "foundation/values/rdatetime_clock.h"
#include "foundation/values/rdatetime_types.h"
#include "foundation/values/rstring.h"

namespace lw::foundation {

namespace {

// The view borrows the string's own text, so it must be taken again once the string has been
// changed.
std::string_view View(const RString& s) { return std::string_view(s.GetText(), static_cast<size_t>(s.GetLength())); }

RString Make(std::string_view v) { return v.empty() ? RString() : RString(v.data(), static_cast<i32>(v.size())); }

void Store(RString* s, std::string_view v) {
  if (v.empty()) {
    s->Empty();
  } else {
    std::string copy(v);  // v may point into s's own block
    s->Assign(copy.data(), static_cast<i32>(copy.size()));
  }
}

// The text after `n` bytes, or nothing when that runs past the end.
std::string_view After(std::string_view v, size_t n) { return n >= v.size() ? std::string_view() : v.substr(n); }

// Comparing sizes first rules out prefix matches and keeps strncasecmp within both views, which
// need not be terminated.
bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// Returns the byte index of the first character that occurs in the set, or -1 when there is none
// or the set is null or empty.
i32 RString::FindOneOf(const char* set) const {
  if (set == nullptr || *set == '\0' || GetLength() == 0) return -1;
  std::string_view v = View(*this);
  size_t at = v.find_first_of(std::string_view(set));
  return at == std::string_view::npos ? -1 : static_cast<i32>(at);
}

// Accepts one optional '-' and then at least one digit. The range is not checked, so a digit run
// too long for an i32 still gives 1.
i32 RString::IsInteger() const {
  std::string_view v = View(*this);
  if (!v.empty() && v[0] == '-') v.remove_prefix(1);
  if (v.empty()) return 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
  }
  return 1;
}

// The caller must provide 40 bytes. A result below 40 means a terminator was written; a result of
// 40 means none was.
i32 RString::CopyPrefix40(char* out) const {
  i32 n = GetLength() < 40 ? GetLength() : 40;
  if (n > 0) std::memcpy(out, GetText(), static_cast<size_t>(n));
  if (n < 40) out[n] = '\0';  // exactly 40 bytes leave no room for a terminator: none is written
  return n;
}

// At the end of the text the string is emptied; at anything but a quote both string and cursor
// stay as they are. Otherwise the quoted text is assigned and the cursor moves past the closing
// quote.
void RString::AssignQuoted(const char** cursor) {
  if (cursor == nullptr || *cursor == nullptr) return;
  const char* p = *cursor;
  if (*p == '\0') {
    Empty();
    return;
  }
  if (*p != '"' && *p != '\'') return;
  char q = *p++;
  const char* end = std::strchr(p, q);
  // Without a closing quote the rest of the text is taken, and the cursor then stops on the
  // terminator.
  if (end == nullptr) end = p + std::strlen(p);
  Store(this, std::string_view(p, static_cast<size_t>(end - p)));
  *cursor = *end == q ? end + 1 : end;
}

// Cuts the first token off the front of this string and returns it. After an unquoted token just
// one separator goes, so "abc  def" gives "abc", then an empty token, then "def"; an empty token
// does not mean the end.
RString RString::NextToken() {
  std::string_view v = View(*this);
  if (v.empty()) return RString();
  if (v[0] == '"' || v[0] == '\'') {
    char q = v[0];
    v.remove_prefix(1);
    size_t len = std::min(v.find(q), v.size());
    // The token has to be built before Store, because v points into the text that Store replaces.
    RString token = Make(v.substr(0, len));
    Store(this, After(v, len + 1));
    TrimLeft();
    return token;
  }
  size_t len = std::min(v.find_first_of(" \t\n\r"), v.size());
  RString token = Make(v.substr(0, len));
  Store(this, After(v, len + 1));
  return token;
}

RString RString::NextCsvField() {
  std::string_view v = View(*this);
  if (v.empty()) return RString();
  if (v[0] != '"' && v[0] != '\'') {
    // An unquoted field is returned with its blanks, and one delimiter goes with it: "a, b" gives
    // "a" and leaves " b".
    size_t len = std::min(v.find_first_of(",\n\r"), v.size());
    RString field = Make(v.substr(0, len));
    Store(this, After(v, len + 1));
    return field;
  }
  char q = v[0];
  v.remove_prefix(1);
  size_t len = std::min(v.find(q), v.size());
  std::string field(v.substr(0, len));
  v = After(v, len + 1);
  // For "a""b",,c the first pass yields a; the next quote adds one quote character, and the text
  // up to the closing quote adds b, leaving ,,c.
  while (!v.empty() && v[0] == q) {  // a doubled quote stands for one quote
    field += q;
    v.remove_prefix(1);
    len = std::min(v.find(q), v.size());
    field.append(v.substr(0, len));
    v = After(v, len + 1);
  }
  Store(this, v);
  TrimLeft();
  v = View(*this);
  // Skips the whole run of separators, so empty fields right after a quoted one vanish: ,,c
  // becomes c. When nothing else follows, the position is clamped to the size and the string ends
  // up empty.
  size_t skip = std::min(v.find_first_not_of(", \t\n\r"), v.size());
  Store(this, v.substr(skip));
  TrimLeft();
  return Make(field);
}

// Matches whole comma-separated items without regard to case. Blanks around an item count as part
// of it.
i32 RString::ListContains(const FieldValue& value) const {
  char text[1000];
  FieldValue copy(value);  // ToText may convert the value it reads
  copy.ToText(text, sizeof text);
  // Bounds the read to the buffer even if no terminator is found in it.
  std::string_view wanted(text, strnlen(text, sizeof text));
  if (wanted.empty()) return 0;
  std::string_view list = View(*this);
  while (true) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    if (!item.empty() && EqualNoCase(item, wanted)) return 1;
    if (comma == std::string_view::npos) return 0;
    list.remove_prefix(comma + 1);
  }
}

// Compares decimal text, so the item "05" does not match 5. Each character of separators splits
// the list; null or empty makes the whole string one item.
i32 RString::ListContainsNumber(i32 number, const char* separators) const {
  std::string wanted = std::to_string(number);
  std::string_view list = View(*this);
  // A quick rejection only: "15,7" contains "5" and passes here, yet none of its items equals it.
  if (list.find(wanted) == std::string_view::npos) return 0;
  std::string_view seps = separators ? std::string_view(separators) : std::string_view();
  while (!list.empty()) {
    size_t cut = seps.empty() ? std::string_view::npos : list.find_first_of(seps);
    std::string_view item = list.substr(0, cut);
    if (!item.empty() && EqualNoCase(item, wanted)) return 1;
    if (cut == std::string_view::npos) break;
    list.remove_prefix(cut + 1);
  }
  return 0;
}

i32 RString::IsTodayFlagged() const {
  SystemTime now = EpochMsToSystemTime(RDateTimeNowMs(), 1);
  i32 d = now.day_of_week;
  // The weekday is the index into the flags, with Sunday at 0; a string too short to reach today
  // counts as not flagged.
  if (d >= GetLength()) return 0;
  char c = GetText()[d];
  return c == 'Y' || c == 'y' || c == '1';
}

}  // namespace lw::foundation
