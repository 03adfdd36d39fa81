// libFuzzer target: a query string parsed into a predicate, then written by every where writer and
// free-text term. A test tokenizer checks each fragment: every literal is closed, no comment or statement
// break stands outside a literal, and the tokens are those of the writer's template, the value standing
// inside one literal or as one number. Parsed text never selects the raw-fragment code. Built with
// -DLW_FUZZ=ON and clang.
// fuzz-reaches: lw::data::QornZunHttpPredicate::OperatorCode
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "data/predicates/http_predicate.h"

namespace {

using lw::data::QornZunHttpPredicate;

[[noreturn]] void Fail() { std::abort(); }

bool IsWordStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$'; }
bool IsWordChar(char c) { return IsWordStart(c) || (c >= '0' && c <= '9') || c == '.'; }

// Literals become "L", numbers "N", words themselves, anything else one character. Fails on an open
// literal, and on "--", "/*" or ';' outside literals.
std::vector<std::string> Tokens(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == ' ') {
      ++i;
    } else if (c == '\'') {
      size_t j = i + 1;
      while (true) {
        if (j >= s.size()) Fail();
        if (s[j] == '\'') {
          if (j + 1 < s.size() && s[j + 1] == '\'') {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      out.emplace_back("L");
      i = j + 1;
    } else if (IsWordStart(c)) {
      size_t j = i;
      while (j < s.size() && IsWordChar(s[j])) ++j;
      out.emplace_back(s.substr(i, j - i));
      i = j;
    } else if ((c >= '0' && c <= '9') || c == '.') {
      size_t j = i;
      while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == '.')) ++j;
      out.emplace_back("N");
      i = j;
    } else {
      if (c == ';' || (c == '-' && i + 1 < s.size() && s[i + 1] == '-') ||
          (c == '/' && i + 1 < s.size() && s[i + 1] == '*')) {
        Fail();
      }
      out.emplace_back(1, c);
      ++i;
    }
  }
  return out;
}

// The value of the same shape as value: per comma-separated item, empty stays empty, a bare number
// becomes 1 (or -1), anything else a plain word; the null words and "0" stay as they are.
bool IsNumberOfAnyLength(const std::string& item) {
  size_t i = !item.empty() && item[0] == '-' ? 1 : 0;
  int digits = 0;
  int dots = 0;
  for (; i < item.size(); ++i) {
    if (item[i] >= '0' && item[i] <= '9') {
      ++digits;
    } else if (item[i] != '.' || ++dots > 1) {
      return false;
    }
  }
  return digits > 0;
}

// anyLength: a number keeps its shape whatever its length (the free-text number terms take any run of
// digits; the writers quote numbers above 40 characters).
std::string TemplateValue(const std::string& value, bool anyLength) {
  static const char* kKeep[] = {"0", "null", "notnull", "null2", "notnull2"};
  std::string lower;
  for (char c : value) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  for (const char* keep : kKeep) {
    if (lower == keep) return value;
  }
  std::string out;
  size_t start = 0;
  while (true) {
    const size_t comma = value.find(',', start);
    const std::string item = value.substr(start, comma == std::string::npos ? comma : comma - start);
    if (start > 0) out += ',';
    if (item.empty()) {
    } else if (anyLength ? !IsNumberOfAnyLength(item) : QornZunHttpPredicate::NeedsQuotes(item) != 0) {
      out += "v";
    } else {
      const bool fraction = item.find('.') != std::string::npos;
      out += item[0] == '-' ? (fraction ? "-1.1" : "-1") : (fraction ? "1.1" : "1");
    }
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

// The text with each (closed) literal replaced by L.
std::string WithoutLiterals(const std::string& s) {
  std::string out;
  bool inside = false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\'') {
      if (inside && i + 1 < s.size() && s[i + 1] == '\'') {
        ++i;
        continue;
      }
      inside = !inside;
      if (inside) out += 'L';
      continue;
    }
    if (!inside) out += s[i];
  }
  return out;
}

using Writer = std::string (QornZunHttpPredicate::*)(const char*) const;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 4096) return 0;  // a length of 0 would mean "up to the NUL"
  const std::string input(reinterpret_cast<const char*>(data), size);
  QornZunHttpPredicate p;
  p.Parse(input.c_str(), static_cast<int>(size));
  if (p.GetOperatorCode() == QornZunHttpPredicate::kRawFragment || p.GetInnerCode() == QornZunHttpPredicate::kRawFragment)
    Fail();
  const bool hasNul = p.GetValue().find('\0') != std::string::npos;

  QornZunHttpPredicate shape(&p);
  shape.SetValue(TemplateValue(p.GetValue(), false));
  QornZunHttpPredicate numberShape(&p);
  numberShape.SetValue(TemplateValue(p.GetValue(), true));
  const Writer templated[] = {&QornZunHttpPredicate::WhereFragment, &QornZunHttpPredicate::WhereNumber,
                              &QornZunHttpPredicate::WhereText, &QornZunHttpPredicate::SearchText,
                              &QornZunHttpPredicate::SearchInteger, &QornZunHttpPredicate::SearchAmount};
  for (Writer w : templated) {
    const bool numberTerm = w == &QornZunHttpPredicate::SearchInteger || w == &QornZunHttpPredicate::SearchAmount;
    const std::string fragment = (p.*w)("col");
    const std::string expected = ((numberTerm ? numberShape : shape).*w)("col");
    if (hasNul) {
      if (!fragment.empty()) Fail();
      continue;
    }
    if (Tokens(fragment) != Tokens(expected)) Fail();
  }
  // Writers whose value is a number they format, or a date text standing bare: the general rules.
  const Writer others[] = {&QornZunHttpPredicate::WhereBoolean, &QornZunHttpPredicate::WhereInteger,
                           &QornZunHttpPredicate::WhereDate};
  for (Writer w : others) {
    const std::string written = (p.*w)("col");
    if (hasNul && !written.empty()) Fail();
    Tokens(written);
    const std::string fragment = WithoutLiterals(written);
    for (size_t at = fragment.find("jov$date("); at != std::string::npos; at = fragment.find("jov$date(", at + 1)) {
      const size_t close = fragment.find(')', at);
      if (close == std::string::npos) Fail();
      const std::string_view inside = std::string_view(fragment).substr(at + 9, close - at - 9);
      if (inside.find_first_of("('\";") != std::string_view::npos) Fail();
    }
  }
  Tokens(p.SearchMonth("col", 1600000000));
  // Names: any text as the column name gives an identifier in the fragment, or nothing.
  const std::string name(reinterpret_cast<const char*>(data), size < 64 ? size : 64);
  const std::string named = p.WhereFragment(name.c_str());
  if (!named.empty() && !QornZunHttpPredicate::IsSafeColumnName(name.c_str())) Fail();
  return 0;
}
