// Loading, saving and the small members of site keys.
#include "data/sitekeys/qorn_lib_key.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "data/fetch/qorn_lib_distributed.h"
#include "data/journal/qorn_lib_file_dati.h"
#include "data/sitekeys/key_file_io.h"
#include "data/sitekeys/machine_facts.h"
#include "data/sitekeys/wiping_client.h"
#include "records/codec/field_iterator.h"

namespace lw::data {

namespace {

using records::QornLibClient;

// The lengths are compared first, so a stored "LANE1" does not match an actual "LANE10"; the
// case-blind comparison then covers exactly the stored bytes.
bool SameNameIgnoringCase(const u8* stored, i32 length, const std::string& actual) {
  return static_cast<size_t>(length) == actual.size() &&
         EqualsNoCase(reinterpret_cast<const char*>(stored), actual.c_str(), length) == 1;
}

}  // namespace

// Reads the file record by record, puts known fields into members and copies the ones worth
// carrying into a second record, which becomes retained_ for ToRecordImpl and CreateCopy. SiteId,
// Mode, Name and the numbered fields are not reset here, so a field absent from the file leaves
// the member as it was.
i32 QornLibKey::Load(const char* path) {
  // A fresh start: nothing of an earlier key may make this file look valid.
  retained_.clear();
  material_.Release();
  MaterialLength = 0;
  Valid = 0;
  if (!path || std::strlen(path) > static_cast<size_t>(kMaxPathLength)) return 0;
  QornLibFileDATI file;
  if (!file.OpenRead(path)) return 0;
  if (file.FileSize > kMaxKeyFileSize) return 0;
  const std::string pathText = path;

  WipingClient record;
  QornLibClient kept;
  kept.StartRecord("DATS");
  // Only noted during the scan and applied after the last record: field 110 may follow a binding
  // field and would otherwise set Valid again.
  bool mismatch = false;
  while (file.ReadNext(&record.get(), 1)) {
    const i32 total = record->GetTxLength();
    const u8* bytes = record->GetTxBuffer();
    if (total <= 8) continue;
    auto visit = [&](u32 id, u8 type, const u8* data, i32 length, records::ByteRange span) {
      const i32 number = QornLibClient::FieldToLong(data, length, type);
      auto keep = [&] { kept.CopyField(id, span.data(), span.data() + span.size()); };
      if (id < 100) return;
      switch (id) {
        case 101:
          if (type == 'Q' && length == 16) std::memcpy(SiteId, data, 16);
          keep();
          return;
        case 102:
          Mode = number;
          keep();
          return;
        // Fields 110, 111 and 192 are not put into the retained record, because ToRecordImpl
        // writes them from the members.
        case 110:
          Valid = number;
          return;
        case 111:
          // A later material field replaces an earlier one. An empty field or a failed reservation
          // leaves the length at 0, which makes IsValid return 0.
          material_.Release();
          MaterialLength = 0;
          if (length > 0 && material_.Reserve(static_cast<size_t>(length))) {
            std::memcpy(material_.data(), data, static_cast<size_t>(length));
            MaterialLength = length;
          }
          return;
        case 120:
          if (length >= 1 && !SameNameIgnoringCase(data, length, pathText)) mismatch = true;
          keep();
          return;
        case 121:
          // For file index 5 the high word is 0 and the low word 5, so the value compared is 5 <<
          // 32, or 21474836480. An index that cannot be read counts as a mismatch.
          if (length >= 8) {
            u32 high = 0;
            u32 low = 0;
            // The value is the file's index, its high word first.
            if (!FileIndexWords(pathText, &high, &low) ||
                foundation::LoadU64(data) != (static_cast<u64>(low) << 32 | high)) {
              mismatch = true;
            }
          }
          keep();
          return;
        case 122:
          if (length >= 1) {
            std::string computer;
            if (ComputerName(&computer) && !SameNameIgnoringCase(data, length, computer)) mismatch = true;
          }
          keep();
          return;
        case 123:
          Field123 = number;
          keep();
          return;
        case 124:
        case 127:
          (id == 124 ? Field124 : Field127) = number;
          kept.AddLong(id, static_cast<u32>(number));
          return;
        case 125:
          // At most 63 bytes fit, which keeps a terminating zero in Name. A longer value leaves
          // Name alone but is still retained whole.
          if (length < 64) {
            std::memset(Name, 0, sizeof Name);
            std::memcpy(Name, data, static_cast<size_t>(length));
          }
          keep();
          return;
        case 192:
          Field192 = number;
          return;
        default:
          keep();
          return;
      }
    };
    records::FieldIterator it(records::FieldsAfterHeader(bytes, total));
    records::FieldView v;
    while (it.Next(&v)) visit(v.id, v.type, v.data, v.length, v.span);
    // The buffer may have held key material, so it is overwritten after each record.
    record.Wipe();
  }
  if (mismatch) Valid = 0;
  if (kept.GetTxLength() > 8 && !kept.GetWriteFault()) {
    retained_.assign(kept.GetTxBuffer(), kept.GetTxBuffer() + kept.GetTxLength());
  }
  return IsValid();
}

void QornLibKey::ToRecordImpl(QornLibClient* request, bool withMaterial) const {
  // Room for everything at once, so that the buffer holding the material is never moved (and its old
  // copy left behind) while the record is written.
  request->GrowTx(MaterialLength + static_cast<i32>(retained_.size()) + 256, 0);
  request->StartRecord("DATS");
  request->AddLong(110, static_cast<u32>(Valid));
  request->AddFourLongs(101, SiteId);
  if (withMaterial) request->AddString(111, MaterialBytes(), MaterialLength);
  if (Field123 > 16) request->AddLong(123, static_cast<u32>(Field123));
  request->AddLong(192, static_cast<u32>(Field192));
  // Anything up to 8 bytes is a bare header with no fields to copy.
  if (retained_.size() > 8) {
    records::FieldIterator it(records::FieldsAfterHeader(retained_.data(), retained_.data() + retained_.size()));
    records::FieldView v;
    while (it.Next(&v)) request->CopyField(v.id, v.span.data(), v.span.data() + v.span.size());
  }
}

void QornLibKey::ToRecord(QornLibClient* request) const {
  if (request) ToRecordImpl(request, true);
}

i32 QornLibKey::Save(const char* path) const {
  if (!path || std::strlen(path) > static_cast<size_t>(kMaxPathLength)) return 0;
  WipingClient record;
  ToRecord(&record.get());
  // A record that could not be built completely must not replace a good file, so this comes before
  // any file is touched.
  if (record->GetWriteFault()) return 0;
  PendingKeyFile file;
  return file.Write(path, record->GetTxBuffer(), static_cast<size_t>(record->GetTxLength())) && file.Commit()
             ? 1
             : 0;
}

// Masking with 2097151 (2^21 - 1) keeps the low 21 bits: a spread of 0x200005 gives 5, hence
// 2097157 bytes. The new bytes are drawn into a separate buffer first, so a failing generator
// leaves the old material in place.
i32 QornLibKey::NewMaterial() {
  u32 spread = 0;
  if (!FillRandom(reinterpret_cast<u8*>(&spread), sizeof spread)) return 0;
  const i32 length = kMinMaterial + static_cast<i32>(spread & static_cast<u32>(kMaterialSpread));
  WipedBuffer fresh;
  if (!fresh.Reserve(static_cast<size_t>(length)) || !FillRandom(fresh.data(), static_cast<size_t>(length))) {
    return 0;
  }
  material_.Release();
  if (!material_.Reserve(static_cast<size_t>(length))) {
    MaterialLength = 0;
    return 0;
  }
  std::memcpy(material_.data(), fresh.data(), static_cast<size_t>(length));
  MaterialLength = length;
  return 1;
}

void QornLibKey::SetField(u32 id, const char* text) {
  if (id != 192) return;
  Field192 = 0;
  if (!text || !*text) return;
  errno = 0;
  char* end = nullptr;
  const i64 v = std::strtoll(text, &end, 10);
  // Digits before other text count, so "12abc" gives 12. "99999999999" fits 64 bits but exceeds
  // INT32_MAX, so the field stays 0.
  if (errno == 0 && end != text && v >= INT32_MIN && v <= INT32_MAX) Field192 = static_cast<i32>(v);
}

i32 QornLibKey::GetNumber(u32 id) const {
  if (id == 123) return Field123;
  WipingClient record;
  // Material runs to megabytes, so it goes into this temporary record only when field 111 itself
  // is asked for.
  ToRecordImpl(&record.get(), id == 111);
  i32 value = 0;
  return record->GetLong(id, &value, 0) ? value : 0;
}

}  // namespace lw::data
