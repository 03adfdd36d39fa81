// RString::FormatWithMask: a number in text form laid out by a mask of '#' (the integer digits), '0'
// (one character), "T#" (the integer digits grouped by thousands), 'Z' (nothing at all when the value is
// zero) and literal characters.
#include <string>
#include <string_view>

#include "foundation/values/rstring.h"

namespace lw::foundation {

namespace {

size_t LeadingDigits(std::string_view v) {
  size_t n = 0;
  while (n < v.size() && v[n] >= '0' && v[n] <= '9') ++n;
  return n;
}

// Moves a leading '-' and then the leading digits of v to r.
void MoveSignedDigits(std::string_view* v, std::string* r) {
  if (!v->empty() && (*v)[0] == '-') {
    *r += '-';
    v->remove_prefix(1);
  }
  size_t n = LeadingDigits(*v);
  r->append(v->substr(0, n));
  v->remove_prefix(n);
}

bool IsZeroText(std::string_view v) {
  return v.empty() || v == "0" || v.find_first_not_of("0.") == std::string_view::npos;
}

}  // namespace

RString RString::FormatWithMask(RString mask) const {
  if (mask.GetLength() == 0) return *this;
  std::string value_text(GetText(), static_cast<size_t>(GetLength()));
  std::string mask_text(mask.GetText(), static_cast<size_t>(mask.GetLength()));
  std::string_view v(value_text), m(mask_text);
  std::string r;
  while (!m.empty()) {
    char c = m[0];
    m.remove_prefix(1);
    if (c == '#') {
      if (v.empty()) {
        r += '0';
      } else {
        MoveSignedDigits(&v, &r);
      }
    } else if (c == '0') {
      if (v.empty()) {
        r += '0';
      } else {
        r += v[0];
        v.remove_prefix(1);
      }
    } else if (c == 'T' && !m.empty()) {
      if (m[0] != '#') continue;  // 'T' before anything but '#' gives nothing
      m.remove_prefix(1);
      std::string digits = v.empty() ? "0" : std::string(v.substr(0, LeadingDigits(v)));
      v.remove_prefix(std::min(LeadingDigits(v), v.size()));
      if (digits.size() < 4) {
        r += digits;
      } else {
        size_t first = digits.size() % 3 == 0 ? 3 : digits.size() % 3;
        r.append(digits, 0, first);
        for (size_t i = first; i < digits.size(); i += 3) {
          r += ',';
          r.append(digits, i, 3);
        }
      }
    } else if (c == 'Z') {
      if (IsZeroText(v)) break;  // a zero value ends the layout with what is written so far
      MoveSignedDigits(&v, &r);
    } else {
      if (!v.empty() && v[0] == c) v.remove_prefix(1);
      r += c;
    }
  }
  return r.empty() ? RString() : RString(r.data(), static_cast<i32>(r.size()));
}

}  // namespace lw::foundation
