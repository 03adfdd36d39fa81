// A value found by a path of field names through named groups and "PACK" rows.
#include <cstring>
#include <sstream>
#include <string>
#include <strings.h>
#include <vector>

#include "data/client_tools/qorn_lib_client_tools.h"

namespace lw::data {

using records::QornLibClient;

namespace {

constexpr int kMaxDepth = 64;

bool FindInLevel(const u8* cursor, const u8* end, const std::vector<std::string>& names, size_t at,
                 foundation::FieldValue* out, int depth) {
  if (depth > kMaxDepth) return false;
  QornLibClient meta;
  while (cursor && cursor < end) {
    u32 id = 0;
    const u8* data = nullptr;
    i32 n = 0;
    u8 type = 0;
    meta.Clear();
    QornLibClient::NextFieldWithMeta(&cursor, end, &id, &data, &n, &type, nullptr, &meta, nullptr);
    if (!cursor) return false;
    i32 nameLength = 0;
    const u8* name = meta.GetTxLength() > 0 ? meta.FindTxField(2, &nameLength) : nullptr;
    // The whole name, case ignored: a prefix of a name is another name.
    const bool named = name && nameLength == static_cast<i32>(names[at].size()) &&
                       strncasecmp(reinterpret_cast<const char*>(name), names[at].c_str(), names[at].size()) == 0;
    if (named) {
      if (at + 1 == names.size()) {
        if (out) out->DecodeWire(static_cast<char>(type), data, n);
        return true;
      }
      if (type == '!' && FindInLevel(data, data + n, names, at + 1, out, depth + 1)) return true;
      if (type == '+' && n >= 8 && FindInLevel(data + 8, data + n, names, at + 1, out, depth + 1)) return true;
      continue;
    }
    // "PACK" rows are containers the path passes through without a name of their own.
    if (type == '+' && n >= 8 && std::memcmp(data, "PACK", 4) == 0 &&
        FindInLevel(data + 8, data + n, names, at, out, depth + 1)) {
      return true;
    }
  }
  return false;
}

}  // namespace

i32 QornLibClientTools::FindByPath(const char* path, foundation::FieldValue* out) {
  const QornLibClient* c = Current();
  if (!path || !c || c->GetTxLength() < 8) return 0;
  std::vector<std::string> names;
  std::istringstream words(path);
  for (std::string w; words >> w;) names.push_back(w);
  if (names.empty()) return 0;
  const u8* record = c->GetTxBuffer();
  return FindInLevel(record + 8, record + c->GetTxLength(), names, 0, out, 0) ? 1 : 0;
}

}  // namespace lw::data
