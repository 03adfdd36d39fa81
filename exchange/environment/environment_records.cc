// Environment records: the "ENVR" records of the member ring, registered, numbered, found and listed
// by the billboard. Registration holds the member ring's lock from collecting to appending, so two
// processes registering at once never give out one number twice.
#include <cstring>
#include <set>
#include <string>

#include "exchange/billboard/billboard.h"
#include "exchange/billboard/member_record.h"
#include "exchange/environment/env_pool.h"
#include "exchange/environment/environment_cache.h"
#include "exchange/environment/environment_fields.h"
#include "exchange/environment/environment_folder.h"
#include "exchange/ring/envelope_fields.h"
#include "exchange/ring/ring_records.h"
#include "records/tools/record_checks.h"

namespace lw::exchange {

namespace {

constexpr u32 kNumber = kEnvironmentNumber;
constexpr u32 kName = kEnvironmentName;
constexpr u32 kId = kEnvironmentId;
constexpr u32 kConnection = kEnvironmentConnection;
constexpr u32 kFolder = kEnvironmentFolder;
constexpr u32 kDescription = kEnvironmentDescription;
constexpr u32 kRequestEnvironment = kEnvelopeEnvironment;
// Used for the new and the stored name alike, so both are read with the same limit before they are
// compared.
constexpr i32 kNameCompare = 99;
constexpr i32 kDescriptionMax = 87;
constexpr i32 kFolderFieldMax = 260;

void Borrow(const std::vector<u8>& body, records::QornLibClient* out) {
  out->AttachTxBuffer(const_cast<u8*>(body.data()), static_cast<i32>(body.size()), 1);
}

// Only a field of exactly 16 bytes counts; otherwise `id` is left unset and must not be read.
bool IdOf(records::QornLibClient& record, u8 id[16]) {
  i32 length = 0;
  u8 type = 0;
  const u8* data = record.GetFieldData(kId, &length, &type, 0);
  if (data == nullptr || length != 16) return false;
  std::memcpy(id, data, 16);
  return true;
}

}  // namespace

// Returns the environment's number, or 0 when there is no mall or the record is null or invalid.
// The caller's record is changed on the way: it gets the number and the values carried over from
// the previous registration.
i32 QueryExchangeBillboard::RegisterEnvironment(records::QornLibClient* record) {
  if (mall_ == nullptr || record == nullptr || !IsValidRecord(*record)) return 0;
  Ring ring = mall_->MemberRing();
  Ring::ScopedLock hold(ring);
  const std::string name = RecordText(*record, kName, kNameCompare);

  u8* installation = mall_->base() + mall::kInstallationId;
  u8 id[16];
  // A first word of 0 means that the installation has no identity yet; the first registration that
  // brings an id supplies it, and later ones leave it alone.
  if (__atomic_load_n(reinterpret_cast<u32*>(installation), __ATOMIC_ACQUIRE) == 0 && IdOf(*record, id)) {
    std::memcpy(installation, id, 16);
  }

  // A known name keeps its number and a new name gets the highest plus one: with "a" as 2 and "b"
  // as 4, registering "a" gives 2 and "c" gives 5.
  i32 highest = 0;
  i32 number = 0;
  bool same_name = false;
  std::string kept_description;
  records::QornLibClient old;
  // Collected under the lock held above: nobody appends between this walk and the append below.
  ring.Collect(TagWord("ENVR"), false, [&](u32, const std::vector<u8>& body) {
    // The walk runs from newest to oldest, so the first match is the latest registration of the
    // name and older ones are skipped.
    if (same_name) return;
    records::QornLibClient r;
    Borrow(body, &r);
    if (!IsValidRecord(r)) return;
    const i32 n = RecordNumber(r, kNumber, 0);
    if (RecordText(r, kName, kNameCompare) != name) {
      if (n > highest) highest = n;
      return;
    }
    same_name = true;
    number = n;
    kept_description = RecordText(r, kDescription, kDescriptionMax);
    Borrow(body, &old);
  });
  if (!same_name || number == 0) number = highest + 1;

  // Each call removes one field, so the loop clears every number the caller put in; only the one
  // given out here remains.
  while (record->RemoveField(kNumber, 0)) {
  }
  record->AddLong(kNumber, static_cast<u32>(number));
  if (!record->HasField(kDescription) && same_name && old.HasField(kDescription)) {
    record->AddCString(kDescription, kept_description.c_str());
  }
  // Fields 2000-2003 also survive a re-registration that leaves them out; values in the new record
  // win.
  if (same_name) {
    for (u32 field = 2000; field <= 2003; ++field) {
      i32 value = 0;
      if (!record->HasField(field) && old.GetLong(field, &value, 0)) record->AddLong(field, static_cast<u32>(value));
    }
  }
  // Comes after all edits, so that the ring and the pool get the same completed record. The ring
  // lock is still held, as StoreEnvironment requires.
  AppendRecord(ring, *record, 0, nullptr);
  StoreEnvironment(*record);
  internal::InvalidateList();
  return number;
}

// Returns 1 with the latest registration of the number in `out`, because the records come newest
// first; 0 when none matches. Number 0 stands for no environment.
i32 QueryExchangeBillboard::FindEnvironment(i32 number, records::QornLibClient* out) {
  if (mall_ == nullptr || number == 0 || out == nullptr) return 0;
  auto records = internal::CollectEnvironments(*this);
  for (const auto& body : records->newest_first) {
    records::QornLibClient r;
    Borrow(body, &r);
    if (RecordNumber(r, kNumber, 0) == number) {
      Borrow(body, out);
      return 1;
    }
  }
  return 0;
}

i32 QueryExchangeBillboard::FindRequestEnvironment(records::QornLibClient* request, records::QornLibClient* out) {
  if (request == nullptr) return 0;
  return FindEnvironment(RecordNumber(*request, kRequestEnvironment, 0), out);
}

namespace {

// An "ARAY" of the newest record of each number among those `keep` accepts; returns the count.
template <typename Keep>
i32 BuildList(const internal::EnvironmentRecords& records, records::QornLibClient* out, Keep keep) {
  out->Clear();
  out->StartRecord("ARAY");
  std::set<i32> seen;
  for (const auto& body : records.newest_first) {
    records::QornLibClient r;
    Borrow(body, &r);
    // `keep` is asked before the number is marked as seen, so a rejected record does not hide an
    // older one. If the newest record of number 3 is rejected and an older one accepted, the older
    // one is listed.
    if (!keep(r) || !seen.insert(RecordNumber(r, kNumber, 0)).second) continue;
    out->EmbedRecordBytes(body.data(), static_cast<i32>(body.size()));
  }
  return static_cast<i32>(seen.size());
}

}  // namespace

i32 QueryExchangeBillboard::ListEnvironments(records::QornLibClient* out) {
  if (mall_ == nullptr || out == nullptr) return 0;
  // Read without the ring lock; it serves only to ask whether the cached list is current.
  const u32 ticker = mall_->MemberRing().Ticker();
  internal::EnvironmentList cached;
  if (internal::CachedList(mall_serial_, ticker, &cached)) {
    out->AttachTxBuffer(cached.aray.data(), static_cast<i32>(cached.aray.size()), 1);
    return cached.count;
  }
  auto records = internal::CollectEnvironments(*this);
  const i32 count = BuildList(*records, out, [](records::QornLibClient&) { return true; });
  internal::EnvironmentList list;
  list.mall_serial = mall_serial_;
  // The ticker must be the one collected with the records, not the one read above: the ring may
  // have moved in between, and the list would then be filed under the wrong state.
  list.ticker = records->ticker;
  list.count = count;
  list.aray.assign(out->GetTxBuffer(), out->GetTxBuffer() + out->GetTxLength());
  internal::StoreList(list);
  return count;
}

// Goes past the list cache, which holds only the unfiltered list. Records without a 16-byte id
// never match.
i32 QueryExchangeBillboard::ListEnvironmentsOfId(const u8 id[16], records::QornLibClient* out) {
  if (mall_ == nullptr || out == nullptr || id == nullptr) return 0;
  auto records = internal::CollectEnvironments(*this);
  return BuildList(*records, out, [&](records::QornLibClient& r) {
    u8 own[16];
    return IdOf(r, own) && std::memcmp(own, id, 16) == 0;
  });
}

// `out` must not be null and is left empty when the environment is unknown. Asking can create the
// folder on disk when it comes from an ODBC text.
void QueryExchangeBillboard::GetEnvironmentFolder(i32 number, std::string* out) {
  out->clear();
  records::QornLibClient record;
  if (!FindEnvironment(number, &record)) return;
  *out = EnvironmentFolder(RecordText(record, kConnection, kFolderFieldMax),
                           RecordText(record, kFolder, kFolderFieldMax), /*create=*/true);
}

// Without a request or an environment number `out` keeps its old content, unlike in
// GetEnvironmentFolder, which clears it first.
void QueryExchangeBillboard::GetRequestEnvironmentFolder(records::QornLibClient* request, std::string* out) {
  if (request == nullptr) return;
  const i32 number = RecordNumber(*request, kRequestEnvironment, 0);
  if (number == 0) return;
  GetEnvironmentFolder(number, out);
}

}  // namespace lw::exchange
