/*
 * Holds what was heard as raw record bytes behind one mutex: three bounded lists, a map of program
 * records and the record this process advertises. Each public method takes the mutex itself and
 * std::mutex is not recursive, so none of them may call another while holding it. Records go in as
 * they are given; a program record is turned into its named description only when EmbedAll builds
 * a snapshot. That step is a free function which touches no store, so it can run under the lock.
 */
#include "launcher/discovery/discovery_stores.h"

#include "foundation/encoding/little_endian.h"
#include "launcher/discovery/discovery_wire.h"
#include "records/client/qorn_lib_client.h"
#include "records/codec/field_iterator.h"
#include "records/tools/record_checks.h"

namespace lw::launcher {

namespace {

struct FieldName {
  u32 id;
  const char* name;
};

// Field 200 must stay in this table: the description loop looks for the dotted address form only
// after a name was found.
constexpr FieldName kProgramFieldNames[] = {
    {101, "Program"}, {102, "BuildDt"},  {103, "ProcessId"}, {104, "InstanceId"},   {105, "ControlPort"},
    {150, "KnSystem"}, {151, "Srcuid"},  {152, "PLevel"},    {153, "Location"},     {154, "DatabasePath"},
    {200, "FromIP"},  {201, "RecvDt"},
};

// A null result is the normal answer for an unknown number and makes the description copy the
// field unnamed.
const char* ProgramFieldName(u32 id) {
  for (const FieldName& f : kProgramFieldNames) {
    if (f.id == id) return f.name;
  }
  return nullptr;
}

// The letters the named writer takes as they come; anything else ('#', 'j', wide typed values) is
// copied byte for byte so that no field can put the description's writer at fault.
bool NamedWriterTakes(u8 type) {
  if (type >= 'A' && type <= 'Z') return true;
  switch (type) {
    case 's': case 'y': case '.': case 'i': case 'e': case '1': case '0': case '2': case '8': case 'r':
      return true;
    default:
      return false;
  }
}

}  // namespace

// The caller must hold the lock for as long as it uses the returned reference.
std::deque<std::vector<u8>>& DiscoveryStores::List(KeptKind kind) {
  switch (kind) {
    case KeptKind::kHost:
      return g_arrHostRecords;
    case KeptKind::kDbid:
      return g_arrDbidRecords;
    case KeptKind::kKnSystem:
      break;
  }
  return g_arrKnSystemRecords;
}

void DiscoveryStores::AddKept(KeptKind kind, std::vector<u8> record) {
  std::lock_guard<std::mutex> lock(g_semDiscovery);
  auto& list = List(kind);
  list.push_back(std::move(record));
  // Trimming goes below the limit so that it does not run on each append: the 251st record drops
  // the 51 oldest and leaves 200.
  if (list.size() > kKeptListHigh) list.erase(list.begin(), list.begin() + (list.size() - kKeptListLow));
}

void DiscoveryStores::AddProgram(const std::string& key, const u8* record, size_t length) {
  std::lock_guard<std::mutex> lock(g_semDiscovery);
  // The size is tested before the insert, so the map can reach 501 entries. The next call then
  // empties it, even when its key was already there.
  if (g_mapPrograms.size() > kProgramMapMax) g_mapPrograms.clear();
  // A record already kept under the key is overwritten in its own storage.
  g_mapPrograms[key].assign(record, record + length);
}

i32 DiscoveryStores::EmbedAll(records::QornLibClient* out) {
  i32 count = 0;
  auto embed_list = [&](const std::deque<std::vector<u8>>& list) {
    for (const std::vector<u8>& r : list) {
      out->EmbedRecordBytes(r.data(), static_cast<i32>(r.size()));
      ++count;
    }
  };
  // Held until the last record is embedded, so the snapshot shows all the stores at one moment.
  std::lock_guard<std::mutex> lock(g_semDiscovery);
  embed_list(g_arrHostRecords);
  records::QornLibClient description;
  for (const auto& [key, r] : g_mapPrograms) {
    // One description object serves every entry, because the call clears it before writing.
    DescribeProgramRecord(&description, r.data(), static_cast<i32>(r.size()));
    out->EmbedRecord(&description);
    ++count;
  }
  embed_list(g_arrKnSystemRecords);
  embed_list(g_arrDbidRecords);
  return count;
}

void DiscoveryStores::SetProgramRecord(const u8* data, i32 length) {
  std::lock_guard<std::mutex> lock(g_semDiscovery);
  // Eight bytes are the tag and the length word. The empty vector stands for "no record", which is
  // what ProgramRecord tests.
  if (data == nullptr || length < 8) {
    g_pProgramRecord.clear();
  } else {
    g_pProgramRecord.assign(data, data + length);
  }
}

bool DiscoveryStores::ProgramRecord(std::vector<u8>* out) {
  std::lock_guard<std::mutex> lock(g_semDiscovery);
  if (g_pProgramRecord.empty()) return false;
  *out = g_pProgramRecord;
  return true;
}

size_t DiscoveryStores::KeptCount(KeptKind kind) {
  std::lock_guard<std::mutex> lock(g_semDiscovery);
  return List(kind).size();
}

size_t DiscoveryStores::ProgramCount() {
  std::lock_guard<std::mutex> lock(g_semDiscovery);
  return g_mapPrograms.size();
}

DiscoveryStores& TheDiscoveryStores() {
  static DiscoveryStores* stores = new DiscoveryStores;
  return *stores;
}

void DescribeProgramRecord(records::QornLibClient* out, const u8* record, i32 length) {
  out->Clear();
  if (record == nullptr || length < 4) return;
  // Only a well-formed record is walked (the stored ones always are); its own length word bounds it.
  i32 declared = length;
  // With 4 to 7 bytes there is a tag but no whole length word to read, so the passed length stays
  // the bound.
  if (length >= 8) {
    records::QornLibClient check;
    check.AttachTxBuffer(const_cast<u8*>(record), length, 0);
    declared = check.GetTxLength();
    if (declared < 8 || IsValidRecord(check) == 0) return;
  }
  out->StartRecordU32(foundation::LoadU32(record));
  const u8* end = record + declared;
  records::FieldIterator it(records::FieldsAfterHeader(record, end));
  records::FieldView f;
  while (it.Next(&f)) {
    // By the type, not the number: a decimal may carry the embedded records' number -1 as its own.
    if (f.type == '+') {
      out->EmbedRecordBytes(f.data, f.length);
      continue;
    }
    const char* name = ProgramFieldName(f.id);
    if (name != nullptr && f.id == kFieldFromIp) {
      u32 address = static_cast<u32>(records::QornLibClient::FieldToLong(f.data, f.length, f.type));
      out->AddNamedCString(f.id, name, DottedAddress(address).c_str());
    } else if (name != nullptr && NamedWriterTakes(f.type)) {
      out->AddNamedField(f.id, name, f.type, f.data, f.length);
    } else if (!f.span.empty()) {
      // Copying the whole span keeps number, type and data: a '#' field 152 arrives as '#'
      // although its number has a name.
      out->CopyField(f.id, f.span.data(), f.span.data() + f.span.size());
    }
  }
}

}  // namespace lw::launcher
