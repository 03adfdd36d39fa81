#include "data/recordset/recordset_values.h"

#include <strings.h>

#include <cctype>
#include <vector>

namespace lw::data {

using foundation::FieldValue;

namespace {

bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string SkipLeadingBlanks(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && Blank(s[i])) ++i;
  return s.substr(i);
}

// A word outside literals and parentheses: where it starts and ends in the text.
struct Word {
  size_t begin;
  size_t end;
};

// The outer words of the text (letters, digits and '_' runs at depth 0, outside quotes), each with a
// blank (or the text's start or end) on both sides. False for an unclosed literal or unbalanced
// parentheses.
bool OuterWords(const std::string& s, std::vector<Word>* words) {
  i32 depth = 0;
  char quote = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (quote) {
      if (c == quote) quote = 0;  // a doubled quote closes and reopens: the same text
      continue;
    }
    if (c == '\'' || c == '"' || c == '`' ) {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (--depth < 0) return false;
    } else if (depth == 0 && (std::isalnum(static_cast<unsigned char>(c)) || c == '_')) {
      size_t j = i;
      while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
      const bool blankBefore = i == 0 || Blank(s[i - 1]);
      const bool blankAfter = j == s.size() || Blank(s[j]);
      if (blankBefore && blankAfter) words->push_back({i, j});
      i = j - 1;
    }
  }
  return quote == 0 && depth == 0;
}

// The text with every comment outside quoted literals ("--" to the end of its line, "/* ... */") put
// as one blank, so that no keyword inside a comment counts and no comment travels into the where or
// order text (a line comment there would swallow what the server writes behind it). False for a block
// comment that is never closed.
bool WithoutComments(const std::string& s, std::string* out) {
  out->clear();
  out->reserve(s.size());
  char quote = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (quote) {
      if (c == quote) quote = 0;
      out->push_back(c);
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      quote = c;
      out->push_back(c);
    } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
      const size_t eol = s.find('\n', i);
      out->push_back(' ');
      if (eol == std::string::npos) return true;
      i = eol - 1;  // the line end itself stays
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      const size_t close = s.find("*/", i + 2);
      if (close == std::string::npos) return false;
      out->push_back(' ');
      i = close + 1;
    } else {
      out->push_back(c);
    }
  }
  return true;
}

bool WordIs(const std::string& s, const Word& w, const char* keyword) {
  const size_t n = std::char_traits<char>::length(keyword);
  return w.end - w.begin == n && strncasecmp(s.data() + w.begin, keyword, n) == 0;
}

}  // namespace

void RecordsetValueList::AddSnapshot(const std::string& name, const FieldValue& value) {
  nodes_.emplace_front();
  nodes_.front().name = name;
  nodes_.front().snapshot = true;
  nodes_.front().value.Assign(value);
}

void RecordsetValueList::SetValue(const std::string& name, const FieldValue* value) {
  RecordsetValue* node = nullptr;
  for (RecordsetValue& n : nodes_) {
    if (!n.snapshot && SameName(n.name, name)) {
      node = &n;
      break;
    }
  }
  if (!node) {
    nodes_.emplace_front();
    node = &nodes_.front();
    node->name = name;
  }
  if (value) node->value.Assign(*value);
  else node->value.SetNull();
}

const FieldValue* RecordsetValueList::Find(const std::string& name) const {
  for (const RecordsetValue& n : nodes_) {
    if (SameName(n.name, name)) return &n.value;
  }
  return nullptr;
}

bool RecordsetValueList::HasSnapshot(const std::string& name) const {
  for (const RecordsetValue& n : nodes_) {
    if (n.snapshot && SameName(n.name, name)) return true;
  }
  return false;
}

WhereOrder SplitWhereOrder(const std::string& text) {
  WhereOrder out;
  std::string sql;
  std::vector<Word> words;
  if (!WithoutComments(text, &sql) || !OuterWords(sql, &words)) {
    out.clear = false;
    return out;
  }
  size_t whereAt = 0;
  i32 wheres = 0;
  for (const Word& w : words) {
    if (w.begin > 0 && WordIs(sql, w, "where")) {
      ++wheres;
      whereAt = w.end;
    }
  }
  if (wheres == 0) return out;
  if (wheres > 1) {
    out.clear = false;
    return out;
  }
  std::string where = SkipLeadingBlanks(sql.substr(whereAt));
  // "order by" after the where keyword: the where text ends before it.
  for (size_t k = 0; k + 1 < words.size(); ++k) {
    if (words[k].begin < whereAt || !WordIs(sql, words[k], "order") || !WordIs(sql, words[k + 1], "by")) continue;
    const size_t cut = words[k].begin;
    out.order = SkipLeadingBlanks(sql.substr(words[k + 1].end));
    where = SkipLeadingBlanks(sql.substr(whereAt, cut - whereAt));
    break;
  }
  out.where = where;
  return out;
}

}  // namespace lw::data
