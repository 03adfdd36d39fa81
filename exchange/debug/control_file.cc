#include "exchange/debug/control_file.h"

#include <cctype>
#include <cstring>
#include <string>

namespace lw::exchange {

namespace {

// A cursor over one line that reads the way the line's scanf form does: a literal must match exactly, a
// blank in the form takes any run of blanks, a word is a run of non-blanks, a number an optional sign and
// digits (a number outside 32 bits is no number).
class LineScanner {
 public:
  LineScanner(const char* p, size_t n) : p_(p), end_(p + n) {}

  bool Literal(const char* text) {
    const size_t n = std::strlen(text);
    if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, text, n) != 0) return false;
    p_ += n;
    return true;
  }
  void Blanks() {
    while (p_ < end_ && std::isspace(static_cast<unsigned char>(*p_))) ++p_;
  }
  bool Word(std::string* out) {
    Blanks();
    const char* start = p_;
    while (p_ < end_ && *p_ != 0 && !std::isspace(static_cast<unsigned char>(*p_))) ++p_;
    if (p_ == start) return false;
    out->assign(start, std::min(static_cast<size_t>(p_ - start), CrashPoint::kNameMax));
    return true;
  }
  bool Number(i32* out) {
    Blanks();
    const char* q = p_;
    bool negative = false;
    if (q < end_ && (*q == '+' || *q == '-')) negative = *q++ == '-';
    const char* digits = q;
    i64 value = 0;
    while (q < end_ && *q >= '0' && *q <= '9') {
      value = value * 10 + (*q - '0');
      if (value > (1ll << 31)) return false;
      ++q;
    }
    if (q == digits) return false;
    value = negative ? -value : value;
    if (value > INT32_MAX || value < INT32_MIN) return false;
    p_ = q;
    *out = static_cast<i32>(value);
    return true;
  }

 private:
  const char* p_;
  const char* end_;
};

// The number of fields the line gives in the form "82010 <kind> %s %s %d %d" (the last two as many as
// `numbers`).
int ScanPoint(const char* line, size_t n, const char* kind, int numbers, CrashPoint* out) {
  LineScanner s(line, n);
  if (!s.Literal("82010")) return 0;
  s.Blanks();
  if (!s.Literal(kind)) return 0;
  int fields = 0;
  if (!s.Word(&out->routine)) return fields;
  ++fields;
  if (!s.Word(&out->detail)) return fields;
  ++fields;
  if (!s.Number(&out->limit)) return fields;
  ++fields;
  if (numbers > 1 && s.Number(&out->sleep_base)) ++fields;
  return fields;
}

}  // namespace

bool ParseCrashPointLine(const char* line, size_t n, CrashPoint* out) {
  if (line == nullptr || out == nullptr) return false;
  n = std::min(n, kControlLineMax);
  CrashPoint point;
  if (ScanPoint(line, n, "crash", 1, &point) == 3) {
    point.kind = CrashPoint::kCrash;
  } else {
    point = CrashPoint();
    const int fields = ScanPoint(line, n, "sleep", 2, &point);
    if (fields != 3 && fields != 4) return false;
    point.kind = CrashPoint::kSleep;
  }
  if (point.limit <= 0) return false;
  *out = point;
  return true;
}

size_t ReadControlFile(FILE* file, CrashPointList* list) {
  if (file == nullptr || list == nullptr) return 0;
  size_t taken = 0;
  std::string line;
  int c = 0;
  while (c != EOF) {
    line.clear();
    // Only the first 511 characters of a line count; the rest is skipped, never read as a line of its own.
    while ((c = std::fgetc(file)) != EOF && c != '\n') {
      if (line.size() < kControlLineMax) line.push_back(static_cast<char>(c));
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    CrashPoint point;
    if (ParseCrashPointLine(line.data(), line.size(), &point)) {
      list->Append(point);
      ++taken;
    }
  }
  return taken;
}

}  // namespace lw::exchange
