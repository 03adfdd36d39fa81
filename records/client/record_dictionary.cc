/*
 * Finds the field range of a client or a raw record, reads single fields from it, and indexes one
 * dictionary level for look-ups by name, tag or number. The index is filled by one walk in its
 * constructor, and later queries only read it. Its maps hold positions in the definition list, and
 * inserting never replaces an entry, so the first definition in record order wins. Definitions
 * keep ranges into the caller's bytes, which must therefore outlive the index.
 */
#include "records/client/record_dictionary.h"

#include "foundation/encoding/ascii.h"

namespace lw::records::dict {

ByteRange ClientFields(QornLibClient* client) {
  if (!client) return {};
  u8* rx = client->GetRxBuffer();
  u8* rxEnd = client->GetRxEnd();
  // A reply of exactly 8 bytes is only a header and falls through to the transmit record. There 8
  // bytes are enough, and give an empty range.
  if (rx && rxEnd && rxEnd - rx > 8) return FieldsAfterHeader(rx, rxEnd);
  u8* tx = client->GetTxBuffer();
  u8* w = client->GetTxWritePos();
  if (tx && w && w - tx >= 8) return FieldsAfterHeader(tx, w);
  return {};
}

ByteRange RecordFields(const u8* record, i32 length) { return DeclaredRecordFields(record, length); }

RString FieldText(const u8* record, i32 length, u32 id) {
  RString out;
  ForEachField(RecordFields(record, length), id, [&](const u8* data, i32 len, u8 type) {
    out = QornLibClient::FieldToRString(data, len, type);
    // Stopping here makes the first matching field decide, even when its text is empty.
    return true;
  });
  return out;
}

i32 FieldLong(const u8* record, i32 length, u32 id) {
  i32 out = 0;
  ForEachField(RecordFields(record, length), id, [&](const u8* data, i32 len, u8 type) {
    out = QornLibClient::FieldToLong(data, len, type);
    return true;
  });
  return out;
}

bool SameNoCase(const char* a, i32 an, const char* b, i32 bn) {
  // Checked first because the loop uses one bound for both texts.
  if (an != bn) return false;
  for (i32 i = 0; i < an; ++i) {
    if (foundation::ToLowerAscii(a[i]) != foundation::ToLowerAscii(b[i])) {
      return false;
    }
  }
  return true;
}

std::string DictIndex::Lower(const char* p, i32 n) {
  std::string s(p, static_cast<size_t>(n > 0 ? n : 0));
  // ASCII letters only, as tolower in the C locale the programs run in, without a library call per
  // character: every key of a read is lowered once for its look-up.
  for (char& c : s) c = foundation::ToLowerAscii(c);
  return s;
}

DictIndex::DictIndex(ByteRange dict) {
  ForEachField(dict, 1106, [&](const u8* data, i32 n, u8 type) {
    autoFirst_ = QornLibClient::FieldToLong(data, n, type);
    return true;
  });
  // Set before 1107 is looked for, so a level without that field has a range of one number.
  autoLast_ = autoFirst_;
  ForEachField(dict, 1107, [&](const u8* data, i32 n, u8 type) {
    autoLast_ = QornLibClient::FieldToLong(data, n, type);
    return true;
  });
  ForEachEmbedded(dict, 0, [&](const u8* rec, i32 len) {
    // The position this definition will have once it is appended. Each record reaches the append
    // below, even one with an unknown tag, or later positions would be wrong.
    const i32 index = static_cast<i32>(defs_.size());
    Def d;
    std::memcpy(&d.tag, rec, 4);
    d.fields = RecordFields(rec, len);
    if (d.tag != kTagDmef) byTag_.emplace(Lower(reinterpret_cast<const char*>(rec), 4), index);
    if (d.tag == kTagDmef) {
      d.number = static_cast<u32>(FieldLong(rec, len, 10));
      d.name = FieldText(rec, len, 162);
      // A definition without a name is not found by number either, but its further names below are
      // still indexed.
      if (!d.name.IsEmpty()) {
        byName_.emplace(Lower(d.name.GetText(), d.name.GetLength()), index);
        byAnyName_.emplace(Lower(d.name.GetText(), d.name.GetLength()), index);
        byNumber_.emplace(d.number, index);
      }
      bool first = true;
      ForEachField(d.fields, 166, [&](const u8* data, i32 n, u8 type) {
        RString alt = QornLibClient::FieldToRString(data, n, type);
        if (!alt.IsEmpty()) {
          if (first) byFirstAlt_.emplace(Lower(alt.GetText(), alt.GetLength()), index);
          byAnyName_.emplace(Lower(alt.GetText(), alt.GetLength()), index);
        }
        // Cleared even when the first 166 is empty, so the second one never counts as the first
        // alternative.
        first = false;
        return false;
      });
    } else if (d.tag == kTagDmeg) {
      RString tag = FieldText(rec, len, 1100);
      u8 b[4] = {};
      // A tag shorter than four characters is padded with zero bytes: "AB" becomes 41 42 00 00.
      for (i32 i = 0; i < 4 && i < tag.GetLength(); ++i) b[i] = static_cast<u8>(tag.GetText()[i]);
      std::memcpy(&d.groupTag, b, 4);
      // Group keys keep their letter case, unlike the lowered keys above, because FindGroup looks
      // them up unlowered.
      if (!tag.IsEmpty()) byGroupTagOrName_.emplace(std::string(tag.GetText(), static_cast<size_t>(tag.GetLength())), index);
      ForEachField(d.fields, 1108, [&](const u8* data, i32 n, u8 type) {
        RString name = QornLibClient::FieldToRString(data, n, type);
        std::string key(name.GetText(), static_cast<size_t>(name.GetLength()));
        byGroupName_.emplace(key, index);
        byGroupTagOrName_.emplace(key, index);
        return false;
      });
    }
    defs_.push_back(std::move(d));
    return false;
  });
}

i32 DictIndex::FindByNumber(u32 number) const {
  auto it = byNumber_.find(number);
  return it == byNumber_.end() ? -1 : it->second;
}

}  // namespace lw::records::dict
