// Search through every field of the record, and the sort by date.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "data/client_tools/qorn_lib_client_tools.h"
#include "foundation/values/rdatetime_types.h"

namespace lw::data {

using records::QornLibClient;

namespace {

constexpr size_t kSearchTextMax = 87;
constexpr int kMaxDepth = 64;
const char* const kMonths[] = {"january", "february", "march",     "april",   "may",      "june",
                               "july",    "august",   "september", "october", "november", "december"};

struct Needle {
  std::string text;  // lowered
  bool isNumber = false;
  i64 number = 0;
};

bool TextContains(const u8* data, i32 n, const std::string& lowered) {
  if (lowered.empty()) return true;
  if (n < static_cast<i32>(lowered.size())) return false;
  std::string hay(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  for (char& c : hay) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return hay.find(lowered) != std::string::npos;
}

bool DateMatches(const foundation::SystemTime& t, const Needle& needle) {
  if (needle.isNumber) {
    const std::string year = std::to_string(t.year);
    if (year.compare(0, needle.text.size(), needle.text) == 0) return true;  // the year or a decimal prefix
    if (needle.number == t.day) return true;
    return false;
  }
  if (t.month < 1 || t.month > 12 || needle.text.size() < 3) return false;
  return std::strncmp(kMonths[t.month - 1], needle.text.c_str(), needle.text.size()) == 0;
}

bool WalkSearch(const u8* fields, const u8* end, const Needle& needle, int depth) {
  if (depth > kMaxDepth) return false;
  const u8* cursor = fields;
  while (cursor && cursor < end) {
    u32 id = 0;
    const u8* data = nullptr;
    i32 n = 0;
    u8 type = 0;
    QornLibClient::NextField(&cursor, end, &id, &data, &n, &type);
    if (!cursor) return false;
    switch (type) {
      case '+':
        if (n >= 8 && WalkSearch(data + 8, data + n, needle, depth + 1)) return true;
        break;
      case '!':
        if (WalkSearch(data, data + n, needle, depth + 1)) return true;
        break;
      case 's':
        if (TextContains(data, n, needle.text)) return true;
        break;
      case 'E':
        if (needle.isNumber && n >= 4 && QornLibClient::FieldToLong(data, n, type) == needle.number) return true;
        break;
      case 'i':
        if (needle.isNumber && QornLibClient::FieldToDouble(data, n, type, -1.0) == static_cast<double>(needle.number)) {
          return true;
        }
        break;
      case 'y': {
        foundation::FieldValue v;
        v.DecodeWire('y', data, n);
        if (!v.IsNull() && DateMatches(v.GetSystemTime(), needle)) return true;
        break;
      }
      default:
        break;
    }
  }
  return false;
}

// The 'y' date of the field as a sortable number (year to second); false when the row has none.
bool DateKey(const std::string& row, u32 fieldId, u64* key) {
  const u8* record = reinterpret_cast<const u8*>(row.data());
  const u8* cursor = record + 8;
  const u8* end = record + row.size();
  while (cursor && cursor < end) {
    u32 id = 0;
    const u8* data = nullptr;
    i32 n = 0;
    u8 type = 0;
    QornLibClient::NextField(&cursor, end, &id, &data, &n, &type);
    if (!cursor) break;
    if (id != fieldId || type != 'y') continue;
    foundation::FieldValue v;
    v.DecodeWire('y', data, n);
    if (v.IsNull()) return false;
    const foundation::SystemTime t = v.GetSystemTime();
    *key = ((((static_cast<u64>(t.year) * 13 + t.month) * 32 + t.day) * 24 + t.hour) * 60 + t.minute) *
               60 + t.second;
    return true;
  }
  return false;
}

}  // namespace

i32 QornLibClientTools::Search(const char* text) {
  const QornLibClient* c = Current();
  if (!text || !c || c->GetTxLength() < 8) return 0;
  Needle needle;
  needle.text.assign(text, std::min(std::strlen(text), kSearchTextMax));
  for (char& ch : needle.text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  needle.isNumber = !needle.text.empty() && needle.text.size() <= 18 &&
                    std::all_of(needle.text.begin(), needle.text.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
  if (needle.isNumber) needle.number = std::strtoll(needle.text.c_str(), nullptr, 10);
  const u8* record = c->GetTxBuffer();
  return WalkSearch(record + 8, record + c->GetTxLength(), needle, 0) ? 1 : 0;
}

void QornLibClientTools::MergeByDate(u32 fieldId, i32 order) {
  if (order != 0 && order != 1) return;
  std::vector<std::string> rows = Rows();
  struct Keyed {
    bool has;
    u64 key;
    size_t index;
  };
  std::vector<Keyed> keys;
  keys.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    Keyed k{false, 0, i};
    k.has = DateKey(rows[i], fieldId, &k.key);
    keys.push_back(k);
  }
  // Rows without a date count as the earliest: first when earliest first, last when latest first.
  std::stable_sort(keys.begin(), keys.end(), [order](const Keyed& a, const Keyed& b) {
    const u64 ka = a.has ? a.key + 1 : 0;
    const u64 kb = b.has ? b.key + 1 : 0;
    return order == 0 ? ka < kb : ka > kb;
  });
  std::vector<std::string> sorted;
  sorted.reserve(rows.size());
  for (const Keyed& k : keys) sorted.push_back(std::move(rows[k.index]));
  RebuildWith(sorted);
}

}  // namespace lw::data
