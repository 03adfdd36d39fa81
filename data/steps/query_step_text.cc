// The step texts: "Name,=,value" and "gid(<global id>)<operator>".
#include <cstring>

#include "data/steps/query_step.h"
#include "foundation/encoding/ascii.h"
#include "records/codec/parse_global_id.h"

namespace lw::data {

namespace {

// Parses step texts in place with a moving pointer and stores each part in the step as soon as it
// is read. ParseGidReference leaves the id to ParseGidCursor and matches the operator where the
// cursor stops. A failure therefore keeps the parts already stored.
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A global id's text is short: anything longer between "gid(" and ')' is not one.
constexpr size_t kMaxIdText = 255;

}  // namespace

i32 ParseGidCursor(const char** cursor, i32 id[8]) {
  const char* p = *cursor;
  if (!p) return 0;
  static const char kGid[] = "gid(";
  for (size_t i = 0; i < 4; ++i) {
    if (foundation::ToLowerAscii(p[i]) != kGid[i]) return 0;
  }
  p += 4;
  *cursor = p;
  // The scan may reach 256 characters, one past the limit, which tells an overlong id from one of
  // exactly 255.
  const char* close = p;
  while (*close && *close != ')' && static_cast<size_t>(close - p) <= kMaxIdText) ++close;
  if (static_cast<size_t>(close - p) > kMaxIdText) return 0;
  const std::string text(p, static_cast<size_t>(close - p));
  // Parsed into a local first, so a failed id leaves the caller's words unchanged.
  i32 words[8];
  if (!records::ParseGlobalId(text.c_str(), words)) return 0;
  std::memcpy(id, words, sizeof words);
  p = close;
  if (*p == ')') ++p;
  if (*p == ',') ++p;
  *cursor = p;
  return 1;
}

void QornLibQueryStep::ParseGidReference(const char* text) {
  const char* p = text;
  if (!ParseGidCursor(&p, globalId_)) return;
  // The first prefix match wins, so two-character operators must precede their one-character
  // beginnings: with "<" first, "<=" would read as kLess.
  static const struct {
    const char* text;
    i32 op;
  } kOperators[] = {{"<>", kNotEqual}, {"<=", kLessEqual}, {"<", kLess}, {"=", kEqual},
                    {"><", kNotEqual}, {">=", kGreaterEqual}, {">", kGreater}};
  for (const auto& o : kOperators) {
    if (std::strncmp(p, o.text, std::strlen(o.text)) == 0) {
      operator_ = o.op;
      return;
    }
  }
}

i32 QornLibQueryStep::ParseText(const char* text) {
  if (!text) return 0;
  const char* p = text;
  while (IsLetter(*p)) ++p;
  if (*p != ',') return 0;
  SetLeft(text, static_cast<i32>(p - text));
  // SetLeft takes length 0 as the whole text, so an empty name must be cleared again.
  if (p == text) left_.clear();
  ++p;
  const char op = *p;
  if (!op) return 0;
  if (op == '=') {
    operator_ = kEqual;
  } else if (operator_ == kUnset) {
    return 0;
  }
  ++p;
  if (*p != ',') return 0;
  ++p;
  if (*p == '"' || *p == '\'') return 0;
  const char* value = p;
  while (*p && *p != ',') ++p;
  if (p == value) {
    right_.clear();
  } else {
    right_.assign(value, static_cast<size_t>(p - value));
  }
  return 1;
}

}  // namespace lw::data
