// A field found by a path of names: named groups carry their name in their META record, "PACK" rows in
// their first field when that is field 120. Each name of the path is used up by one level; a name
// followed by a blank continues inside the row it names, and the walk never returns to an outer record.
#include <cstring>

#include "data/client_tools/qorn_lib_client_tools.h"
#include "records/codec/field_iterator.h"

namespace lw::data {

using records::QornLibClient;

namespace {

constexpr u32 kPackNameField = 120;

// How the path at its position meets a name: the name is all of the rest, the name is followed by a
// blank, or neither (another name, or a name that only begins with this one).
enum class Meets { kNot, kWhole, kThenBlank };

// *used receives the name's length (up to a NUL it may end with).
Meets PathMeets(const char* path, const u8* name, size_t nameLength, size_t* used) {
  if (const void* nul = std::memchr(name, 0, nameLength)) nameLength = static_cast<size_t>(static_cast<const u8*>(nul) - name);
  *used = nameLength;
  if (nameLength == 0 || std::strlen(path) < nameLength || std::memcmp(path, name, nameLength) != 0) {
    return Meets::kNot;
  }
  if (path[nameLength] == 0) return Meets::kWhole;
  if (path[nameLength] == ' ') return Meets::kThenBlank;
  return Meets::kNot;
}

// The text of a "PACK" row's first field when that is field 120 (up to a NUL); false otherwise.
bool PackName(const u8* row, i32 length, const u8** name, size_t* nameLength) {
  if (length < 8 || std::memcmp(row, "PACK", 4) != 0) return false;
  records::FieldIterator it(records::FieldsAfterHeader(row, row + length));
  records::FieldView f;
  if (!it.Next(&f) || f.id != kPackNameField || f.type != 's' || !f.data) return false;
  *name = f.data;
  *nameLength = static_cast<size_t>(f.length);
  return true;
}

}  // namespace

i32 QornLibClientTools::FindByPath(const char* path, const u8** outData, i32* outLength, u8* outType) {
  if (!path || !*path || !current_ || current_->GetTxLength() < 8) return 0;
  const u8* record = current_->GetTxBuffer();
  records::FieldIterator it(records::FieldsAfterHeader(record, record + current_->GetTxLength()), records::kGroupNames);
  const char* at = path;
  records::FieldView f;
  while (it.Next(&f)) {
    const u8* data = f.data;
    const i32 n = f.length;
    const u8 type = f.type;
    const bool isRow = type == '+' && n >= 8;
    const records::ByteRange name = it.GroupName(f);
    if (!name.empty()) {
      size_t used = 0;
      const Meets m = PathMeets(at, name.data(), name.size(), &used);
      if (m == Meets::kWhole) {
        if (outData) *outData = data;
        if (outLength) *outLength = n;
        if (outType) *outType = type;
        return 1;
      }
      if (m == Meets::kThenBlank) {
        at += used + 1;
        if (isRow) it = records::FieldIterator(records::FieldsAfterHeader(data, data + n), records::kGroupNames);
      }
      continue;
    }
    const u8* packName = nullptr;
    size_t packNameLength = 0;
    if (isRow && PackName(data, n, &packName, &packNameLength)) {
      size_t used = 0;
      const Meets m = PathMeets(at, packName, packNameLength, &used);
      if (m == Meets::kWhole) {
        if (outData) *outData = data;
        if (outLength) *outLength = n;
        if (outType) *outType = '+';
        return 1;
      }
      if (m == Meets::kThenBlank) {
        at += used + 1;
        it = records::FieldIterator(records::FieldsAfterHeader(data, data + n), records::kGroupNames);
      }
    }
  }
  return 0;
}

}  // namespace lw::data
