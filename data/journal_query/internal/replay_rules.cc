#include "data/journal_query/internal/replay_rules.h"

#include <cstring>

#include "foundation/values/field_value.h"
#include "records/codec/field_iterator.h"
#include "records/tools/change_merge.h"

namespace lw::data::internal {

using records::QornLibClient;

u8 RecordKind(const QornLibClient& record) {
  i32 length = 0;
  const u8* data = record.FindTxField(11, &length);
  return (data && length > 0) ? data[0] : 0;
}

bool TextKey(QornLibClient& record, u32 field, std::string* key) {
  // A text field reads as its own bytes: taken as they stand, without a value made of them.
  if (record.GetTxLength() >= 8) {
    records::FieldView f;
    if (!records::FindField(records::FieldsAfterHeader(record.GetTxBuffer(), record.GetTxWritePos()), field, &f)) {
      return false;
    }
    if (f.type == 's') {
      const char* text = reinterpret_cast<const char*>(f.data);
      size_t n = f.data && f.length > 0 ? static_cast<size_t>(f.length) : 0;
      // A text that stops at a zero byte is the text up to it, as every text reader sees it.
      if (const void* nul = n > 0 ? std::memchr(text, 0, n) : nullptr) n = static_cast<size_t>(static_cast<const char*>(nul) - text);
      key->assign(text, n);
      return n > 0;
    }
  }
  foundation::FieldValue value;
  if (!record.GetTxFieldValue(field, &value) || value.IsNull()) return false;
  if (value.IsText()) {
    key->assign(value.CStr(), static_cast<size_t>(value.GetByteCount()));
  } else {
    char text[128];
    value.ToText(text, sizeof text);
    key->assign(text);
  }
  // A text that stops at a zero byte is the text up to it, as every text reader sees it.
  const size_t nul = key->find('\0');
  if (nul != std::string::npos) key->resize(nul);
  return !key->empty();
}

i32 NumberKey(QornLibClient& record, u32 field) {
  i32 number = 0;
  if (!record.GetLong(field, &number, 0)) return 0;
  return number;
}

void CopyTx(QornLibClient* dst, const QornLibClient& src) {
  dst->Clear();
  if (src.GetTxLength() > 0) dst->AppendRaw(src.GetTxBuffer(), src.GetTxLength());
}

void ApplyToImage(QornLibClient* image, QornLibClient* record, u8 kind, u32 mergeFlags) {
  if (kind == 'D') {
    image->Clear();
  } else if (kind == 'I') {
    CopyTx(image, *record);
  } else {
    MergeChangeRecord(*image, record, mergeFlags);
  }
}

namespace {
bool IsChange(u8 kind) { return kind == 'E' || kind == 'R'; }
}  // namespace

void ApplyTextRule(TextImage* e, std::unique_ptr<QornLibClient>* record, u8 kind, u32 mergeFlags) {
  if (kind == 0) kind = e->image ? 'E' : 'I';
  if (kind == 'I') {
    e->image = std::move(*record);
  } else if (IsChange(kind)) {
    if (e->image) {
      e->flags |= 1;
      MergeChangeRecord(*e->image, record->get(), mergeFlags);
    } else {
      e->image = std::move(*record);
    }
  } else if (kind == 'D') {
    if (!e->image) return;
    e->flags |= 2;
    if (!(mergeFlags & 2)) e->image.reset();
  }
}

void ApplyTextOrAltRule(TextImage* e, std::unique_ptr<QornLibClient>* record, u8 kind, u32 mergeFlags) {
  if (e->flags & 2) return;
  if (kind == 'D') {
    if (!e->image) return;
    e->image.reset();
    e->flags |= 2;
    return;
  }
  if (kind != 0 && kind != 'I' && !IsChange(kind)) return;
  if (e->image) {
    MergeChangeRecord(*e->image, record->get(), mergeFlags);
    e->flags |= 1;
  } else {
    e->image = std::move(*record);
  }
}

}  // namespace lw::data::internal
